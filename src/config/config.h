// The daemon's configuration object and the config.json file behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypto.h"
#include "util/error.h"
#include "util/version.h"

namespace tunlab::config {

inline constexpr std::string_view kWebUiUnsafeHostPrefix = "this-breaks-webui-i-dont-care:";

// The values of api_ca_mode; anything else loads as "embedded".
inline constexpr std::string_view kCaModeEmbedded = "embedded";
inline constexpr std::string_view kCaModeSystem = "system";
inline constexpr std::string_view kCaModeNoVerify = "no-verify";

// Settings counted in seconds (api_timeout, frpc_version_timeout) as a
// duration: negative values count as 0, and anything above a day as a day,
// so that no time limit overflows when it is converted or added to a clock.
inline constexpr std::int64_t kMaxSettingSeconds = 86400;
std::chrono::seconds SettingSeconds(std::int64_t value);
std::chrono::seconds SettingSeconds(std::uint64_t value);

enum class WriteStep;

// One entry of "hooks": the events it wants, and a program to run (argv, no
// shell) and/or an address to POST the event to.
struct HookSetting {
  std::vector<std::string> events;
  std::vector<std::string> command;
  std::string url;
  bool operator==(const HookSetting&) const = default;
};

// How supervisors restart crashed tunnels ("tunnel_restart_policy").
inline constexpr std::string_view kRestartPolicyDefault = "default";
inline constexpr std::string_view kRestartPolicyPersistent = "persistent";
inline constexpr std::int64_t kDefaultRestartMaxDelay = 300;
struct RestartPolicy {
  bool persistent = false;
  std::chrono::seconds max_delay{kDefaultRestartMaxDelay};
};

class Config {
 public:
  // A lockable whose lock()/unlock() take and release the read lock, for
  // std::lock_guard and code written against a plain mutex.
  class ReadLocker {
   public:
    explicit ReadLocker(std::shared_mutex& mu) : mu_(&mu) {}
    void lock() { mu_->lock_shared(); }
    void unlock() { mu_->unlock_shared(); }

   private:
    std::shared_mutex* mu_;
  };

  // The embedded reader/writer lock. Callers that read or write several
  // fields at once take it themselves; the configuration lock is innermost.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() const { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }
  ReadLocker RLocker() const { return ReadLocker(mu_); }
  std::shared_mutex& Mutex() const { return mu_; }

  // Sets Version to the running service version when it differs. The caller
  // holds the write lock or has the object to itself.
  void Upgrade();
  // Writes the file, keeping the previous one as ".bak". The object is
  // encoded under the read lock and written after it; saves run in order.
  util::Error Save();
  // Applies `change` under the write lock, then writes the file as Save
  // does and returns its error. A failed save leaves the change in the
  // object; the next save writes it.
  util::Error Mutate(const std::function<void(Config&)>& change);
  // Sees the steps of every later save as it writes (tests hold a save there).
  void SetSaveObserver(std::function<void(WriteStep)> observer);

  std::string GetToken() const;
  bool GetFrpcForceTLS() const;
  std::int64_t GetFrpcTrafficOpt() const;
  bool GetRemoteMgmt() const;
  std::int64_t GetUpdateInterval() const;
  // Copies the key into `buffer` when remote management is on; true when the
  // stored key filled the whole buffer.
  bool GetRemoteMgmtCfg(std::span<std::uint8_t> buffer) const;
  bool GetRemoteMgmtCfg(std::uint8_t* buffer, std::size_t size) const {
    return GetRemoteMgmtCfg(std::span<std::uint8_t>(buffer, size));
  }
  RestartPolicy GetRestartPolicy() const;
  std::vector<HookSetting> GetHooks() const;
  // "host:port", "[v6]:port"; without locking.
  std::string GetWebUiAddr() const;

  const std::string& Path() const { return path_; }

  // The serialised keys, in file order.
  std::string Version{util::BuildVersion()};
  std::string Token;
  std::optional<std::vector<std::int64_t>> AutoStartTunnels;
  std::int64_t UpdateInterval = 86400;
  std::int64_t UpdateLastCheck = 0;
  std::string UpdateChannel;
  bool RemoteManagement = false;
  std::optional<util::Bytes> RemoteManagementKey;
  std::string RemoteManagementAuthMode;
  std::string RemoteManagementAuthConfig;
  bool RemoteManagementAllowConfig = true;
  bool RemoteManagementAllowUpdate = true;
  std::string FrpcLogLevel = "info";
  bool FrpcForceTLS = false;
  std::int64_t FrpcTrafficOpt = 0;
  bool FrpcEnableStats = true;
  std::uint64_t FrpcVersionTimeout = 3;
  std::int64_t LogBufferSize = 4096;
  bool LogStdout = true;
  bool LogStdoutTime = true;
  std::string LogFile = "auto";
  std::int64_t LogFileKeepCount = 7;
  std::string ApiProxy;
  std::int64_t ApiTimeout = 30;
  std::string ApiCaMode;
  std::optional<std::vector<std::string>> ApiDnsOverride;
  bool ApiDnsSystemOnly = false;
  bool ApiDnsEncryptedOnly = false;
  std::int64_t ApiForceEndpoint = 0;
  std::string WebUiHost = "localhost";
  std::int64_t WebUiPort = 7102;
  std::string WebUiPass;
  std::string WebUiCert;
  std::string WebUiCertKey;
  std::string WebUiOriginMode;
  std::string InstallationId;
  std::string LastFrpcVersion = "0.51.0-orvex-10";
  // The metrics listener ("host:port", empty: off) and the bearer token it
  // requires off loopback; kept out of UpdateConfig's reach.
  std::string MetricsListen;
  std::string MetricsToken;
  // Opt-in keys, written back only when the file has them.
  std::optional<std::string> TunnelRestartPolicy;
  std::optional<std::int64_t> TunnelRestartMaxDelay;
  std::optional<std::vector<HookSetting>> Hooks;

 private:
  friend util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, bool in_docker);
  util::Error writeEncoded(const util::Result<std::string>& text);
  template <class T>
  T readLocked(const T& field) const {
    std::shared_lock lock(mu_);
    return field;
  }

  mutable std::shared_mutex mu_;
  std::mutex save_mu_;  // one save at a time, in order; taken before mu_
  std::function<void(WriteStep)> save_observer_;
  std::string path_;
};

// The load-time normalisation, in order, for a service of version
// `service_version`: fixes values outside their sets, fills the generated
// ones and may write the Web UI certificate into the current directory.
void Normalise(Config& c, std::string_view service_version);

// Reads `path` (falling back to its backup, then to the defaults), normalises,
// generates what must exist and saves. Fails only for an empty path.
util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, bool in_docker);
// The same, with the container flag of this process.
util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);

}  // namespace tunlab::config
