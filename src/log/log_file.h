// The log file: the daily file name, pruning of old daily files and opening
// the file for appending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "util/error.h"

namespace tunlab::log {

inline constexpr std::string_view kDailyPrefix = "tunlab-service";
inline constexpr std::string_view kLogsDir = "Logs";

// "tunlab-service.YYYYMMDD.log" for the local date of the given time.
std::string DailyFileName(std::int64_t unix_seconds);

// Removes the oldest daily files in `dir` so that, once `today` exists, at
// most `keep` remain. Nothing here stops the logger from starting: problems
// are reported on `err`, one line each.
void PruneDailyFiles(const std::filesystem::path& dir, const std::string& today, std::int64_t keep, std::FILE* err);

// Creates the parent directories and opens `path` for appending (0644 when
// created). The stream is fully buffered; the caller flushes.
util::Result<std::FILE*> OpenForAppend(const std::filesystem::path& path);

// mkdir -p with the given mode for directories that are created.
void MakeDirs(const std::filesystem::path& dir, unsigned mode);

}  // namespace tunlab::log
