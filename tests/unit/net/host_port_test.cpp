/*
 * Checks that host and port survive a split and a join, with IPv6 brackets removed and restored,
 * and that text without a port is refused.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

namespace tunlab::net {
namespace {

TEST(ApiDial, HostPortSplitting) {
  std::string h, p;
  EXPECT_TRUE(SplitHostPort("[::1]:443", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(JoinHostPort(h, p), "[::1]:443");
  EXPECT_TRUE(SplitHostPort("a.b:80", h, p));
  EXPECT_EQ(JoinHostPort(h, p), "a.b:80");
  EXPECT_FALSE(SplitHostPort("a.b", h, p));
  EXPECT_FALSE(SplitHostPort("::1", h, p));
}

}  // namespace
}  // namespace tunlab::net
