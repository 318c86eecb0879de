// File primitives of the configuration and the files it names: whole-file
// reads (with "missing" told apart from failure where that matters), private
// writes, and the crash-safe replace with a backup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::config {

// The file's content, nullopt when it does not exist, or the error of
// opening or reading it ("open <path>: ...", "read <path>: ...").
util::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The file's content; a missing file is an error like any other
// ("open <path>: no such file or directory").
util::Result<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates `path` with permission bits 0600 and writes `data`.
util::Error WritePrivateFile(const std::string& path, std::string_view data);

// True when `path` is a regular file with permission bits 0600 that holds
// exactly `text`: what WritePrivateFile or WriteWithBackup would leave.
bool HoldsPrivately(const std::string& path, std::string_view text);

// The points of WriteWithBackup at which the directory changes.
enum class WriteStep {
  kTempSynced,     // path + ".tmp" holds the complete new text on disk
  kOldMovedAside,  // the previous file (if any) is now path + ".bak"
  kNewInPlace,     // path holds the new text
};

// Replaces `path` with `text` (mode 0600) and keeps the previous file as
// path + ".bak". The new text is written and synced to a temporary file
// first, so a crash at any moment leaves every file complete: at worst the
// main file is missing and the backup holds the previous content. The
// observer, if any, is called after each step.
util::Error WriteWithBackup(const std::string& path, std::string_view text,
                            const std::function<void(WriteStep)>& observer = {});

}  // namespace tunlab::config
