#include "util/version.h"

#include <gtest/gtest.h>

namespace tunlab::util {
namespace {

TEST(Version, FrpcOrdering) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"0.51.0-orvex-9", "0.51.0-orvex-10", true},
      {"0.51.0-orvex-10", "0.51.0-orvex-9", false},
      {"0.51.0-orvex-10", "0.52.0-orvex-1", true},
      {"0.51.0-orvex-10-alpha-1", "0.51.0-orvex-10-beta-1", true},
      {"0.51.0-orvex-10-beta-1", "0.51.0-orvex-10-rc-1", true},
      {"0.51.0-orvex-10-rc-1", "0.51.0-orvex-10", true},
      {"0.51.0-orvex-10", "0.51.0-orvex-10-rc-1", false},
      // rc-10 ranks like the release itself: neither is older.
      {"0.51.0-orvex-10-rc-10", "0.51.0-orvex-10", false},
      {"0.51.0-orvex-10", "0.51.0-orvex-10-rc-10", false},
      {"0.51.0", "0.51.0-orvex-1", true},
      {"", "0.0.1", true},
      {"", "0.51.0-orvex-10", true},
      {"0.51.0-orvex-10", "", false},
      {"1.2", "0.0.1", true},              // fewer than three numbers: all zero
      {"x.51.0-a-1", "0.51.0-a-2", true},  // a piece that is no number counts as 0
      {"0.51.0-orvex-1.5", "0.51.0-orvex-2", true},
      {"0.51.0-orvex-10-rc-1-extra", "0.51.0-orvex-10-rc-2", true},  // fifth piece keeps its dashes
      {"1.0.0-a-1", "1.0.0-a-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrpcVersionLessThan(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// The compiler's target macros against the processor CMake builds for: a
// cross build that compiled for the host, or a target missing from the
// table, would report the wrong architecture to the update check.
TEST(Version, BuildArchIsTheTargetsArchitecture) {
#ifdef TUNLAB_TARGET_ARCH
  EXPECT_EQ(BuildArch(), TUNLAB_TARGET_ARCH);
#else
  GTEST_SKIP() << "no expected architecture for this processor";
#endif
}

TEST(Version, FullText) {
  EXPECT_EQ(VersionFullOf("3.1.9", "", "abc1234"), "3.1.9");
  // 2024-01-01 00:00 UTC is 08:00 in the UTC+8 zone used for display.
  EXPECT_EQ(VersionFullOf("3.1.9", "1704067200", "abc1234"), "3.1.9 (built: 2024-01-01 08:00) abc1234");
  EXPECT_EQ(VersionFullOf("3.1.9", "junk", "abc1234"), "3.1.9 (built: 1970-01-01 08:00) abc1234");
  EXPECT_EQ(BuildVersion(), "3.1.9");
  // The generated build identity: Unix seconds and a short commit.
  EXPECT_FALSE(BuildTimestamp().empty());
  EXPECT_EQ(BuildTimestamp().find_first_not_of("0123456789"), std::string_view::npos) << BuildTimestamp();
  EXPECT_EQ(BuildCommit().size(), 7u) << BuildCommit();
}

}  // namespace
}  // namespace tunlab::util
