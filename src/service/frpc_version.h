// The frpc version the daemon works with: probed by running "frpc -v", or
// learnt from a running frpc's banner, remembered in the configuration, and
// turned into the feature level that decides frpc's arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "log/logger.h"

namespace tunlab::service {

// The level for versions that are not below any entry of the table.
inline constexpr int kFrpcLevelLatest = 1024;

// The index of the first table entry newer than `version`, or kFrpcLevelLatest.
int FrpcFeatureLevel(std::string_view version);

struct FrpcVersionInfo {
  std::string version;
  int level = 0;
  bool loaded = false;  // confirmed by frpc itself rather than remembered
};

class FrpcVersion {
 public:
  // What a new version means for the parts owned elsewhere.
  struct Hooks {
    // Store it as the updater's SoftwareUpdate.frpc_version.
    std::function<void(const std::string&)> set_update_version;
    // Send the update state to clients, once the control server exists.
    std::function<void()> broadcast_update;
  };

  FrpcVersion(config::Config& cfg, std::string frpc_path, Hooks hooks);

  FrpcVersionInfo GetFrpcVersion() const;
  // Runs "frpc -v"; without a valid answer falls back to the remembered
  // version, not loaded. Returns at once while another probe runs.
  void LoadFrpcVersion();
  void SetFrpcVersion(const std::string& version);

 private:
  // The probe's valid first line, or nothing.
  std::optional<std::string> probe(std::chrono::milliseconds timeout);

  config::Config& cfg_;
  const std::string frpc_path_;
  const Hooks hooks_;
  log::LoggerSourced log_{"Service"};

  mutable std::shared_mutex mu_;
  std::string version_;
  bool loaded_ = false;
  int level_ = 0;

  std::atomic<bool> probing_{false};
};

}  // namespace tunlab::service
