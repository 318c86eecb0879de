#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace tunlab::net {
namespace {

std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ApiProxy, EnvironmentSelection) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{}, "https://api.example/v4/", ""},
      {{{"HTTPS_PROXY", p}}, "https://api.example/v4/", p},
      {{{"https_proxy", p}}, "https://api.example/v4/", p},
      {{{"HTTPS_PROXY", p}}, "http://api.example/v4/", ""},
      {{{"http_proxy", "proxy:8080"}}, "http://api.example/", "http://proxy:8080"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://api.example/", "socks5://s:1080"},
      {{{"HTTPS_PROXY", p}}, "https://localhost:8443/", ""},
      {{{"HTTPS_PROXY", p}}, "https://127.0.0.9/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "other, xample"}}, "https://api.example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "other, api.example"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"no_proxy", "example"}}, "https://a.b.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example"}}, "https://example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example:443"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example:8443"}}, "https://api.example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "::2"}}, "https://[::2]:443/", ""},
  };
  for (const auto& c : cases) {
    g_env = c.env;
    auto got = ProxyFromEnvironment(c.url, fakeEnv);
    ASSERT_TRUE(got) << c.url << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.want) << c.url << " with " << (c.env.empty() ? "" : c.env.begin()->first);
  }
  g_env = {{"HTTPS_PROXY", "http://[bad"}};
  EXPECT_TRUE(ProxyFromEnvironment("https://api.example/", fakeEnv)
                  .Err()
                  .Text()
                  .starts_with("invalid proxy address \"http://[bad\""));
}

TEST(ApiProxy, FunctionFollowsTheConfiguredValuePerRequest) {
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  config::Config cfg;
  // Made once, before the edits to cfg below. Each edit has to change the next answer, so the
  // function must refer to cfg and not hold a copy.
  auto fn = GetApiProxyFn(cfg);
  EXPECT_EQ(*fn("https://api.example/"), "");
  cfg.ApiProxy = "system";
  EXPECT_EQ(*fn("https://api.example/"), "");
  cfg.ApiProxy = "http://127.0.0.1:3128";
  EXPECT_EQ(*fn("https://api.example/"), "http://127.0.0.1:3128");
  cfg.ApiProxy = "http://[::1";
  EXPECT_FALSE(fn("https://api.example/"));
}

}  // namespace
}  // namespace tunlab::net
