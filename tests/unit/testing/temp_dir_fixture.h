// A fixture that runs each test inside a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tunlab::testing {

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
