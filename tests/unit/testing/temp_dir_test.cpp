/*
 * Checks that two live TempDir objects differ, start empty and take nested content with them.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace tunlab::testing {
namespace {

TEST(TempDir, IsFreshAndGoesWithItsContents) {
  // Copied out of the block so that the path can be checked after both objects are destroyed.
  std::filesystem::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(std::filesystem::is_empty(a.Path()));
    std::filesystem::create_directories(a.Path() / "sub");
    WriteFile(a / "sub/file", "text");
    EXPECT_EQ(ReadFile(a / "sub/file"), "text");
    kept = a.Path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace tunlab::testing
