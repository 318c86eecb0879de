// Shared pieces of the service tests: the process-wide logger with a
// recording log stream, a temporary working directory, a fake TunnelHost
// and bounded waits for real process events.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "service/tunnel.h"
#include "service/tunnel_host.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/done.h"

namespace tunlab::service::testing {

using namespace std::chrono_literals;

using tunlab::testing::Eventually;

using tunlab::testing::LogCapture;
LogCapture& Logs();

// Texts of the records of one level and category.
inline std::vector<std::string> Texts(const std::vector<::Log>& logs, ::Log_Level level,
                                      ::Log_Category category = ::Log_Category_Service) {
  std::vector<std::string> out;
  for (const auto& r : logs) {
    if (r.level() == level && r.category() == category) out.push_back(r.data());
  }
  return out;
}

inline bool Has(const std::vector<::Log>& logs, ::Log_Level level, const std::string& text,
                ::Log_Category category = ::Log_Category_Service) {
  for (const auto& t : Texts(logs, level, category)) {
    if (t == text) return true;
  }
  return false;
}

// Runs each test in a fresh directory with a real config.json.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    Logs().Take();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    auto cfg = config::LoadConfig((dir_ / "config.json").string(), false);
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
    cfg_ = *cfg;
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  tunlab::testing::TempDir tmp_{"tunlab-svc"};
  const std::filesystem::path dir_ = tmp_.Path();
  std::filesystem::path old_cwd_;
  std::shared_ptr<config::Config> cfg_;
};

// The service side of a supervisor, with fake-frpc as the frpc program.
class FakeHost : public TunnelHost {
 public:
  explicit FakeHost(config::Config& cfg) : cfg(cfg) {}

  config::Config& Config() override { return cfg; }
  util::Result<std::string> GetTunnelConfig(std::int32_t id, const std::string& version,
                                            std::int64_t traffic_opt) override {
    if (gate) gate->Wait();
    std::lock_guard lk(mu);
    fetches.push_back({id, version, traffic_opt});
    if (fetch_error) return util::Error::New(*fetch_error);
    return frpc_config;
  }
  std::string AccessKey() override { return "key123"; }
  void BroadcastTunnel(const ::TunnelUpdate& update) override {
    std::lock_guard lk(mu);
    updates.push_back(update);
  }
  FrpcVersionInfo GetFrpcVersion() override {
    std::lock_guard lk(mu);
    return version;
  }
  void LoadFrpcVersion() override { ++loads; }
  void SetFrpcVersion(const std::string& v) override {
    std::lock_guard lk(mu);
    set_versions.push_back(v);
  }
  std::string FrpcPath() override { return frpc_path; }
  int Pid() override { return ::getpid(); }
  util::TaskGroup& Tasks() override { return tasks; }
  ProcessWatcher& Processes() override { return watcher; }

  // The states of the Update broadcasts so far; the list starts afresh.
  std::vector<::Tunnel_State> TakeStates() {
    std::lock_guard lk(mu);
    std::vector<::Tunnel_State> out;
    for (const auto& u : updates) {
      EXPECT_EQ(u.action(), ::TunnelUpdate_Action_Update);
      out.push_back(u.tunnel().state());
    }
    updates.clear();
    return out;
  }
  std::vector<::TunnelUpdate> Updates() {
    std::lock_guard lk(mu);
    return updates;
  }
  std::size_t Fetches() {
    std::lock_guard lk(mu);
    return fetches.size();
  }

  struct Fetch {
    std::int32_t id;
    std::string version;
    std::int64_t traffic_opt;
  };

  config::Config& cfg;
  std::mutex mu;
  FrpcVersionInfo version{"0.51.0-orvex-10", kFrpcLevelLatest, true};
  std::string frpc_config;
  std::optional<std::string> fetch_error;
  util::Done* gate = nullptr;  // when set, fetches wait for it
  std::vector<Fetch> fetches;
  std::vector<::TunnelUpdate> updates;
  std::vector<std::string> set_versions;
  std::atomic<int> loads{0};
  std::string frpc_path = FAKE_FRPC_PATH;
  // Last, so their tasks and callbacks end before the fields above go.
  util::TaskGroup tasks;
  ProcessWatcher watcher;
};

inline ::Tunnel Message(std::int32_t id, const std::string& name) {
  ::Tunnel t;
  t.set_id(id);
  t.set_name(name);
  t.set_local_ip("127.0.0.1");
  t.set_local_port(8080);
  return t;
}

}  // namespace tunlab::service::testing
