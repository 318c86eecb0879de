#include "util/url.h"

#include <gtest/gtest.h>

namespace tunlab::util {
namespace {

TEST(ParseUrl, PartsAClientNeeds) {
  struct Case {
    std::string_view text;
    std::string scheme, userinfo, host, port, default_port, target;
  };
  const Case cases[] = {
      {"https://api.example/v4/", "https", "", "api.example", "", "443", "/v4/"},
      {"HTTP://h:8080", "http", "", "h", "8080", "", "/"},
      // The path stays as written (a relay may route on it); the fragment goes.
      {"ws://h/a/../b?x=1&y#frag", "ws", "", "h", "", "", "/a/../b?x=1&y"},
      {"ws://h?q", "ws", "", "h", "", "", "/?q"},
      {"http://user:p%40ss@[::1]:3128/", "http", "user:p%40ss", "::1", "3128", "", "/"},
      {"http://user@h:1", "http", "user", "h", "1", "", "/"},
      {"socks5h://127.0.0.1:1080", "socks5h", "", "127.0.0.1", "1080", "", "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.Err().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    if (!c.default_port.empty()) {
      EXPECT_EQ(u->default_port, c.default_port) << c.text;
    }
    EXPECT_EQ(u->target, c.target) << c.text;
  }
}

TEST(ParseUrl, PortOrDefaultAndUrlHost) {
  auto u = ParseUrl("http://[::1]/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PortOrDefault(), "80");
  EXPECT_EQ(u->UrlHost(), "[::1]");
  u = ParseUrl("unknown://h/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PortOrDefault(), "");
  EXPECT_EQ(u->UrlHost(), "h");
}

TEST(ParseUrl, RefusesWhatIsNoUrl) {
  for (std::string_view text : {"", "relay.example/listen", "://h", "http://h:99999/", "http://h:8x/", "ws://h/a b"}) {
    auto u = ParseUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_FALSE(u.Err().Text().empty()) << text;
    EXPECT_FALSE(u.Err().Is(kErrUrlWithoutHost)) << text;
  }
  for (std::string_view text : {"ws://", "http://:80/", "ws://@/x"}) {
    auto u = ParseUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_TRUE(u.Err().Is(kErrUrlWithoutHost)) << text;
    EXPECT_EQ(u.Err().Text(), "No host part in the URL");
  }
}

TEST(WithScheme, ReplacesOnlyTheScheme) {
  EXPECT_EQ(WithScheme("doh://dns.example:8443/dns-query?x=1", "https"), "https://dns.example:8443/dns-query?x=1");
  EXPECT_EQ(WithScheme("not a url", "https"), "");
}

}  // namespace
}  // namespace tunlab::util
