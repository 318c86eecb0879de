// The caller rules and the application of a client's settings.
#include "service/rpc_rules.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/crypto.h"

namespace tunlab::service {

// Decides whether a caller may use a method and copies a client's settings into the configuration.
// CheckCaller looks the method up in a fixed table and, for some methods, goes on to a permission
// in the configuration, read under its shared lock. ApplyServiceConfig takes no lock itself
// because its caller already holds the write lock; it reports the changes that need follow-up work
// instead of doing that work there.
const char* const kErrRemoteDenied = "method not available for remote management";
const char* const kErrInvalidArgument = "invalid arguement";
const char* const kErrUpdateState = "更新状态不正确";

namespace {

// Who may call a method when the caller is not local.
enum class RemoteAccess { kAllowed, kDenied, kIfUpdatesAllowed, kIfConfigAllowed };

const std::map<std::string_view, RemoteAccess>& RemoteRules() {
  // The string_view keys point at string literals, which live as long as the program, so the table
  // can be built once and kept.
  static const std::map<std::string_view, RemoteAccess> rules = {
      {"StreamLog", RemoteAccess::kAllowed},
      {"StreamTunnels", RemoteAccess::kAllowed},
      {"StreamUpdate", RemoteAccess::kAllowed},
      {"StreamStats", RemoteAccess::kDenied},
      {"Login", RemoteAccess::kDenied},
      {"Logout", RemoteAccess::kDenied},
      {"UpdateTunnel", RemoteAccess::kAllowed},
      {"AuthTunnel", RemoteAccess::kAllowed},
      {"ReloadTunnels", RemoteAccess::kAllowed},
      {"ReloadNodes", RemoteAccess::kAllowed},
      {"ClearLog", RemoteAccess::kAllowed},
      {"Shutdown", RemoteAccess::kDenied},
      {"CheckUpdate", RemoteAccess::kIfUpdatesAllowed},
      {"ConfirmUpdate", RemoteAccess::kIfUpdatesAllowed},
      {"UpdateConfig", RemoteAccess::kIfConfigAllowed},
      {"OpenCWD", RemoteAccess::kDenied},
  };
  return rules;
}

bool AcceptedFrpcLogLevel(const std::string& level) {
  static constexpr std::array<std::string_view, 5> kLevels = {"trace", "debug", "info", "warn", "error"};
  return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end();
}

// Update checks at most once a day; 0 or less turns them off.
std::int64_t NormaliseUpdateInterval(std::int64_t seconds) {
  // A request for 3600 becomes 86400, while 0, -1 and 172800 pass through unchanged.
  return seconds >= 1 && seconds < 86400 ? 86400 : seconds;
}

}  // namespace

util::Error CheckCaller(std::string_view method, const rpc::CallContext& ctx, const config::Config& cfg) {
  if (ctx.IsLocal()) return {};
  const auto& rules = RemoteRules();
  const auto it = rules.find(method);
  // A method without a row is refused, so a new one stays closed to remote callers until it is
  // listed here.
  const RemoteAccess access = it == rules.end() ? RemoteAccess::kDenied : it->second;
  std::shared_lock lk(cfg.Mutex());
  switch (access) {
    case RemoteAccess::kAllowed:
      return {};
    case RemoteAccess::kIfUpdatesAllowed:
      return cfg.RemoteManagementAllowUpdate ? util::Error() : util::Error::New(kErrRemoteDenied);
    case RemoteAccess::kIfConfigAllowed:
      return cfg.RemoteManagementAllowConfig ? util::Error() : util::Error::New(kErrRemoteDenied);
    case RemoteAccess::kDenied:
      break;
  }
  return util::Error::New(kErrRemoteDenied);
}

ConfigChange ApplyServiceConfig(config::Config& c, const ::ServiceConfig& req, bool local) {
  ConfigChange change;
  // An explicit proxy address stays whatever the client says about bypassing.
  if (req.bypass_proxy() && c.ApiProxy == "system") {
    // Only "system" and the empty value are swapped for each other; a different stored value
    // matches neither branch.
    c.ApiProxy.clear();
  } else if (!req.bypass_proxy() && c.ApiProxy.empty()) {
    c.ApiProxy = "system";
  }
  // An unknown or empty level leaves the stored one in place and is not reported as an error.
  if (AcceptedFrpcLogLevel(req.frpc_log_level())) c.FrpcLogLevel = req.frpc_log_level();
  c.FrpcForceTLS = req.frpc_force_tls();
  c.FrpcTrafficOpt = req.frpc_traffic_opt();
  if (req.update_interval() != c.UpdateInterval) {
    c.UpdateInterval = NormaliseUpdateInterval(req.update_interval());
    // Judged on the normalised value: a request for 3600 is stored as 86400 and does not count as
    // turning updates off, while 0 does.
    change.updates_turned_off = c.UpdateInterval <= 0;
  }
  // The two remote-management permissions are never taken from a client.
  if (!local) return change;
  // Compared before the next line overwrites the old value.
  change.remote_link_changed = c.RemoteManagement != req.remote_management();
  c.RemoteManagement = req.remote_management();
  // "SET" and short values mean "keep the stored key".
  const std::string& password = req.remote_management_key();
  // The length is in bytes, so a key of seven bytes leaves the stored one alone. An accepted key
  // counts as a link change even when it equals the old one.
  if (password != "SET" && password.size() >= 8) {
    c.RemoteManagementKey = util::DeriveRemoteMgmtKey(password);
    change.remote_link_changed = true;
  }
  return change;
}

}  // namespace tunlab::service
