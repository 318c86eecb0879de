// Applying an update: replacing files on disk, running installers,
// unpacking archives, and the entry point that the confirming control call
// uses.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "update/task.h"
#include "util/error.h"

namespace tunlab::update {

// Receives the progress texts of an update, already formatted.
using Output = std::function<void(std::string_view)>;

template <class... Args>
void Print(const Output& out, fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}

// Where the daemon's own files are: "__self__" and "__frpc__" name files
// here, and "zip" targets are relative to executable_dir.
struct Installation {
  std::string executable_path;
  std::string executable_dir;

  // This process's values.
  static Installation Current();
};

// Returned by ApplyUpdate when a task failed to apply: the failure is
// already in the output, which ends with the reinstall notice.
extern const util::Error kErrSomethingHappened;  // "something happened"

// Writes `in` to `path` so that a complete file is at the path at every
// moment: the content goes to a temporary file beside it, which then
// replaces the old file in one rename. A new file gets permission bits
// 0755, a replaced one keeps the old bits; missing parent directories are
// made with 0755.
util::Error UpdateFile(const std::string& path, std::istream& in);

// Carries out one verified task; reports progress and its own errors on
// `out` and returns whether it succeeded. A "bin" task's Target becomes the
// resolved path.
bool Apply(UpdateTask& task, const Output& out, const Installation& inst = Installation::Current());

// Verifies every task, then applies them in order up to the first failure.
// A verification error comes back as the error with nothing applied; a
// failed application as ErrSomethingHappened.
util::Error ApplyUpdate(std::vector<std::optional<UpdateTask>>& tasks, const Output& out,
                        const Installation& inst = Installation::Current());

// Runs ApplyUpdate and keeps its output in "Logs/Update.log". Only an error
// before anything was applied is returned (with the output after it); once
// tasks were applied the daemon is to stop whatever the outcome.
util::Error StartUpdate(std::vector<std::optional<UpdateTask>>& tasks,
                        const Installation& inst = Installation::Current());

// Renames the components that the update check asks about (name to
// version) when TUNLAB_UPDATE_OVERRIDE names another product line.
void FindUpdateComponents(std::map<std::string, std::string>& components);

}  // namespace tunlab::update
