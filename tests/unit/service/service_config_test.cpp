// The application of a client's settings to the configuration.
#include "service/service_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/crypto.h"

namespace tunlab::service {
namespace {

// Bypassing only swaps "system" for an empty string, and lifting the bypass only swaps an empty
// string back to "system". An explicit proxy address survives both. Rows whose value already
// agrees with the flag, such as "" with bypass on, must come out unchanged.
TEST(ApplyServiceConfig, Proxy) {
  struct Case {
    std::string before;
    bool bypass;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{{"system", true, ""},
                                         {"system", false, "system"},
                                         {"", false, "system"},
                                         {"", true, ""},
                                         {"http://127.0.0.1:3128", true, "http://127.0.0.1:3128"},
                                         {"http://127.0.0.1:3128", false, "http://127.0.0.1:3128"}}) {
    config::Config cfg;
    cfg.ApiProxy = c.before;
    ::ServiceConfig req;
    req.set_bypass_proxy(c.bypass);
    ApplyServiceConfig(cfg, req, true);
    EXPECT_EQ(cfg.ApiProxy, c.after) << "'" << c.before << "' bypass=" << c.bypass;
  }
}

TEST(ApplyServiceConfig, FrpcSettings) {
  config::Config cfg;
  cfg.FrpcLogLevel = "info";
  ::ServiceConfig req;
  req.set_frpc_force_tls(true);
  req.set_frpc_traffic_opt(3);
  // The rejected names are tried while the level is still "info", so one that slipped through
  // would show. The match is exact: "INFO" fails on its case and "warn " on its trailing space,
  // and the old level stays.
  for (const char* bad : {"INFO", "verbose", "", "warn "}) {
    req.set_frpc_log_level(bad);
    ApplyServiceConfig(cfg, req, false);
    EXPECT_EQ(cfg.FrpcLogLevel, "info") << bad;
  }
  // The list ends with "info" rather than starting with it, so each step is a real change of
  // level.
  for (const char* good : {"trace", "debug", "warn", "error", "info"}) {
    req.set_frpc_log_level(good);
    ApplyServiceConfig(cfg, req, false);
    EXPECT_EQ(cfg.FrpcLogLevel, good);
  }
  // Every call above passed local=false, so these settings do not depend on the client being
  // local.
  EXPECT_TRUE(cfg.FrpcForceTLS);
  EXPECT_EQ(cfg.FrpcTrafficOpt, 3);
}

TEST(ApplyServiceConfig, UpdateInterval) {
  struct Case {
    std::int64_t before;
    std::int32_t sent;
    std::int64_t after;
    bool turned_off;
  };
  // A positive interval below 86400 is raised to that minimum. The last row tells raising from
  // ignoring: 3600 sent over 0 gives 86400, not 0. Zero and negative values are stored as sent, so
  // -5 stays -5. The flag reports a switch from on to off, hence false for 0 over 0.
  for (const Case& c : std::vector<Case>{{86400, 3600, 86400, false},
                                         {86400, 1, 86400, false},
                                         {86400, 86399, 86400, false},
                                         {86400, 86400, 86400, false},
                                         {86400, 172800, 172800, false},
                                         {86400, 0, 0, true},
                                         {86400, -5, -5, true},
                                         {0, 0, 0, false},  // unchanged: nothing to turn off
                                         {0, 3600, 86400, false}}) {
    config::Config cfg;
    cfg.UpdateInterval = c.before;
    ::ServiceConfig req;
    req.set_update_interval(c.sent);
    ConfigChange change = ApplyServiceConfig(cfg, req, true);
    EXPECT_EQ(cfg.UpdateInterval, c.after) << c.before << " <- " << c.sent;
    EXPECT_EQ(change.updates_turned_off, c.turned_off) << c.before << " <- " << c.sent;
  }
}

TEST(ApplyServiceConfig, RemoteManagementKey) {
  const util::Bytes old_key(32, 0xAA);
  struct Case {
    std::string sent;
    bool replaced;
  };
  // Seven characters are too few and eight are enough. A shorter value, the empty string included,
  // keeps the stored key instead of clearing it.
  for (const Case& c : std::vector<Case>{
           {"SET", false}, {"", false}, {"1234567", false}, {"12345678", true}, {"a much longer password", true}}) {
    config::Config cfg;
    cfg.RemoteManagement = true;
    cfg.RemoteManagementKey = old_key;
    ::ServiceConfig req;
    req.set_remote_management(true);
    req.set_remote_management_key(c.sent);
    ConfigChange change = ApplyServiceConfig(cfg, req, true);
    const util::Bytes expected = c.replaced ? util::DeriveRemoteMgmtKey(c.sent) : old_key;
    EXPECT_EQ(cfg.RemoteManagementKey, expected) << c.sent;
    // The switch is on before and in the request, so the key alone decides whether the link counts
    // as changed.
    EXPECT_EQ(change.remote_link_changed, c.replaced) << c.sent;
  }
}

TEST(ApplyServiceConfig, RemoteManagementSwitchIsLocalOnly) {
  config::Config cfg;
  cfg.RemoteManagement = false;
  cfg.RemoteManagementAllowConfig = false;
  cfg.RemoteManagementAllowUpdate = false;
  ::ServiceConfig req;
  req.set_remote_management(true);
  req.set_remote_management_key("new password here");
  req.set_remote_mgmt_allow_config(true);
  req.set_remote_mgmt_allow_update(true);
  req.set_frpc_log_level("debug");

  // The same request is applied twice, first as remote and then as local, so the flag alone
  // explains the different outcome.
  ConfigChange change = ApplyServiceConfig(cfg, req, /*local=*/false);
  EXPECT_FALSE(change.remote_link_changed);
  EXPECT_FALSE(cfg.RemoteManagement);
  EXPECT_FALSE(cfg.RemoteManagementKey.has_value());
  EXPECT_EQ(cfg.FrpcLogLevel, "debug");  // the rest still applies

  change = ApplyServiceConfig(cfg, req, /*local=*/true);
  EXPECT_TRUE(change.remote_link_changed);
  EXPECT_TRUE(cfg.RemoteManagement);
  EXPECT_EQ(cfg.RemoteManagementKey, util::DeriveRemoteMgmtKey("new password here"));
  // The permissions are never taken from a client, local or not.
  EXPECT_FALSE(cfg.RemoteManagementAllowConfig);
  EXPECT_FALSE(cfg.RemoteManagementAllowUpdate);

  // A cleared field reads as an empty string, which is too short to replace the stored key.
  req.clear_remote_management_key();
  change = ApplyServiceConfig(cfg, req, /*local=*/true);
  EXPECT_FALSE(change.remote_link_changed);  // same switch, kept key
}

}  // namespace
}  // namespace tunlab::service
