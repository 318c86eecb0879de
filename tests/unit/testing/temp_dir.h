// Temporary directories that clean up after themselves, and the small file
// reads and writes tests need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tunlab::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when this object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tunlab-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view text);
// The permission bits of a file, 0 when it does not exist.
unsigned FileMode(const std::filesystem::path& path);

}  // namespace tunlab::testing
