#include "testing/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tunlab::testing {

std::size_t ThreadCount(std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) ++n;
  }
  return n;
}

}  // namespace tunlab::testing
