// Temporary directories that clean up after themselves, a fixture that runs
// each test inside one, and the small file reads and writes tests need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Runs each test with a fresh temporary directory as the working directory,
// for code that writes relative paths; the old one is restored afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  static std::string Read(const std::string& path) { return ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) { WriteFile(path, text); }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static unsigned Mode(const std::string& path) { return FileMode(path); }
  // The names in the working directory, sorted.
  static std::vector<std::string> Files();

 protected:
  std::string dir_;

 private:
  std::unique_ptr<TempDir> tmp_;
  std::filesystem::path old_cwd_;
};

}  // namespace tunlab::testing
