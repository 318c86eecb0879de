/*
 * Moves the process into a new temporary directory for a test and back out afterwards.
 */
#include "testing/temp_dir_fixture.h"

#include <algorithm>

namespace tunlab::testing {

void TempDirTest::SetUp() {
  tmp_ = std::make_unique<TempDir>();
  dir_ = tmp_->Path().string();
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  // Leaves the directory before reset() deletes it, so the process does not stand in a removed
  // one.
  std::filesystem::current_path(old_cwd_);
  tmp_.reset();
}

std::vector<std::string> TempDirTest::Files() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tunlab::testing
