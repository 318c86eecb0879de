// A client's settings and the configuration.
#include "service/service_config.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "log/logger.h"
#include "util/crypto.h"

namespace tunlab::service {

namespace {

bool acceptedFrpcLogLevel(const std::string& level) {
  static constexpr std::array<std::string_view, 5> kLevels = {"trace", "debug", "info", "warn", "error"};
  return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end();
}

// Update checks at most once a day; 0 or less turns them off.
std::int64_t normaliseUpdateInterval(std::int64_t seconds) { return seconds >= 1 && seconds < 86400 ? 86400 : seconds; }

}  // namespace

ConfigChange ApplyServiceConfig(config::Config& c, const ::ServiceConfig& req, bool local) {
  ConfigChange change;
  // An explicit proxy address stays whatever the client says about bypassing.
  if (req.bypass_proxy() && c.ApiProxy == "system") {
    c.ApiProxy.clear();
  } else if (!req.bypass_proxy() && c.ApiProxy.empty()) {
    c.ApiProxy = "system";
  }
  if (acceptedFrpcLogLevel(req.frpc_log_level())) c.FrpcLogLevel = req.frpc_log_level();
  c.FrpcForceTLS = req.frpc_force_tls();
  c.FrpcTrafficOpt = req.frpc_traffic_opt();
  if (req.update_interval() != c.UpdateInterval) {
    c.UpdateInterval = normaliseUpdateInterval(req.update_interval());
    change.updates_turned_off = c.UpdateInterval <= 0;
  }
  // The two remote-management permissions are never taken from a client.
  if (!local) return change;
  change.remote_link_changed = c.RemoteManagement != req.remote_management();
  c.RemoteManagement = req.remote_management();
  // "SET" and short values mean "keep the stored key".
  const std::string& password = req.remote_management_key();
  if (password != "SET" && password.size() >= 8) {
    c.RemoteManagementKey = util::DeriveRemoteMgmtKey(password);
    change.remote_link_changed = true;
  }
  return change;
}

::ServiceConfig ConfigProto(const config::Config& c) {
  std::shared_lock lk(c.Mutex());
  ::ServiceConfig out;
  out.set_bypass_proxy(c.ApiProxy != "system");
  out.set_update_interval(c.UpdateInterval);
  out.set_remote_management(c.RemoteManagement);
  out.set_remote_management_key(c.RemoteManagementKey && !c.RemoteManagementKey->empty() ? "SET" : "");
  out.set_frpc_force_tls(c.FrpcForceTLS);
  out.set_frpc_log_level(c.FrpcLogLevel);
  out.set_frpc_traffic_opt(c.FrpcTrafficOpt);
  out.set_remote_mgmt_allow_config(c.RemoteManagementAllowConfig);
  out.set_remote_mgmt_allow_update(c.RemoteManagementAllowUpdate);
  return out;
}

rpc::RemotePermissions RemotePermissionsOf(const config::Config& c) {
  std::shared_lock lk(c.Mutex());
  return {c.RemoteManagementAllowUpdate, c.RemoteManagementAllowConfig};
}

void LogSaveError(const util::Error& err) { log::LoggerSourced("Service").Error("无法保存配置文件: {}", err); }

}  // namespace tunlab::service
