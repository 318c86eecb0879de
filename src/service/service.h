// The daemon's core object: it owns the API client, the login state and
// catalogue, the tunnel table, the statistics, the control handlers and the
// transports that serve them, and runs the 100 ms main loop until it is shut
// down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "grpc_service.pb.h"
#include "log/logger.h"
#include "service/frpc_version.h"
#include "service/hooks.h"
#include "service/loop_job.h"
#include "service/process_watcher.h"
#include "service/session.h"
#include "service/systemd_notify.h"
#include "service/tunnel.h"
#include "service/tunnel_host.h"
#include "service/tunnel_table.h"
#include "util/broadcast_list.h"
#include "util/done.h"
#include "util/error.h"
#include "util/helpers.h"
#include "util/task_group.h"

namespace tunlab::rpc {
class Transports;
}

namespace tunlab::metrics {
class Exposition;
class Listener;
struct ServiceView;
}  // namespace tunlab::metrics

namespace tunlab::service {

class RpcServer;
class StatsAggrenator;
class Updater;

// What the service is built from; tests replace the outside world here.
struct ServiceOptions {
  std::shared_ptr<config::Config> config;
  std::shared_ptr<api::API> api;  // null: built from the configuration
  std::string frpc_path;          // empty: the process-wide frpc path
  int pid = 0;                    // 0: this process
  std::string socket_path;        // empty: no local gRPC socket
  bool handle_signals = true;     // SIGINT/SIGTERM stop the service
  bool stop_logger = true;        // the stop sequence ends the process-wide logger
  // Called by Run after every main-loop pass with its duration (benchmarks).
  std::function<void(std::chrono::nanoseconds)> on_tick;
};

class Service final : public Session, public TunnelHost {
 public:
  explicit Service(ServiceOptions options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until Shutdown; an error only when the control socket cannot be made.
  util::Error Run();
  // Asks the main loop to stop; returns at once. Any number of calls.
  void Shutdown();
  bool Stopping() const { return stopC_.IsClosed(); }

  // ---- Session ----
  bool LoggedIn() override;
  util::Error Login(std::string key, bool auto_start) override;
  util::Error Logout() override;
  util::Error ReloadUser() override;
  util::Error ReloadNodes() override;
  util::Error ReloadTunnels() override;
  ::User GetUser() override;
  ::NodeList GetNodes() override;
  ::NotificationList GetNotifications() override;

  util::Error ReloadNotifications();
  TunnelTable& Tunnels() { return tunnels_; }
  RpcServer& Rpc() { return *rpc_; }
  StatsAggrenator& Stats() { return *stats_; }
  Updater& Updates() { return *updater_; }
  // The metrics text and the health and readiness verdicts.
  const metrics::Exposition& Metrics() const { return *metrics_; }

  // One main-loop pass; tests drive the loop through it.
  void Tick(std::uint64_t tick);
  // With a stored token: status Pending and auto-login on. Run calls it just
  // before its loop; tests driving Tick call it themselves.
  void ArmAutoLogin();
  // Waits until the login or reload that ticks started has finished; the
  // next Tick takes up its outcome. For tests that drive Tick.
  void WaitLoopJobs() { loop_tasks_.Wait(); }

  // ---- TunnelHost ----
  config::Config& Config() override { return *config_; }
  util::Result<std::string> GetTunnelConfig(std::int32_t id, const std::string& frpc_version,
                                            std::int64_t traffic_opt) override;
  std::string AccessKey() override;
  void BroadcastTunnel(const ::TunnelUpdate& update) override;
  FrpcVersionInfo GetFrpcVersion() override;
  void LoadFrpcVersion() override;
  void SetFrpcVersion(const std::string& version) override;
  std::string FrpcPath() override { return frpc_path_; }
  int Pid() override { return pid_; }
  util::TaskGroup& Tasks() override { return tasks_; }
  ProcessWatcher& Processes() override { return *processes_; }
  void Event(HookEvent event) override;

 private:
  static ::User noLoginUser();
  void closeStreams();
  void startInterruptTask();
  // Up to 100 ms, or until a signal comes or the stop begins.
  void waitForNextPass();
  // What a tick leaves to the network jobs, and what it takes from them.
  struct LoopNote {
    ::Log_Level level;
    std::string text;
  };
  void startLoopJobs(std::uint64_t tick);
  void noteJobRefused(const util::Error& refused);
  void takeLoopOutcomes();
  util::Error autoLogin();
  std::vector<LoopNote> reloadCatalogue(int due);
  // Counts running and enabled tunnels for the systemd status on the way.
  void tickTunnels(bool sample);
  void stopSequence();
  void stopAllTunnels(const TunnelTable::Map& table);
  // What the metrics read: the tunnel table, the login and the main loop.
  metrics::ServiceView metricsView();
  // The User message and the status mirror that the main loop reads without lUser.
  void setUser(::User user);
  void setStatus(::User_Status status);
  util::Error loginSteps(const std::string& key, bool auto_start);

  const std::shared_ptr<config::Config> config_;
  log::LoggerSourced log_{"Service"};
  bool job_refused_ = false;  // a refused loop job was logged; main loop only
  std::shared_ptr<api::API> api_;
  const std::string frpc_path_;
  const int pid_;
  const bool handle_signals_;
  const bool stop_logger_;
  const std::function<void(std::chrono::nanoseconds)> on_tick_;

  // lUser orders the login transitions and is held across their API calls;
  // user_mu_ only guards the message so readers never wait for the network.
  std::shared_mutex lUser;
  std::mutex user_mu_;
  ::User user_;
  std::atomic<int> status_{::User_Status_NoLogin};
  std::mutex catalogue_mu_;  // nodes and notifications change in place while clients read them
  ::NodeList nodes_;
  ::NotificationList notifications_;
  TunnelTable tunnels_;

  std::unique_ptr<FrpcVersion> frpc_version_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<RpcServer> rpc_;
  std::unique_ptr<StatsAggrenator> stats_;

  // Serves rpc_'s table: declared after it, destroyed before it.
  std::unique_ptr<rpc::Transports> transports_;
  // Reads the tunnel table and the login state at each scrape; the listener
  // serves it, so it is declared after it and destroyed before it.
  std::unique_ptr<metrics::Exposition> metrics_;
  std::unique_ptr<metrics::Listener> metrics_listener_;
  std::atomic<std::int64_t> last_tick_{0};  // steady-clock nanoseconds of the last main-loop pass
  std::unique_ptr<util::InterruptRelay> interrupts_;

  util::Done stopC_;
  std::mutex shutdown_mu_;
  std::mutex watchdog_mu_;
  std::condition_variable_any watchdog_cv_;
  std::jthread watchdog_;
  std::atomic<bool> auto_login_{false};
  SystemdNotifier notifier_;
  NotifyStatus notify_status_;        // main loop only
  std::size_t last_sample_size_ = 0;  // main loop only

  LoopJob<util::Error> login_job_;
  LoopJob<std::vector<LoopNote>> reload_job_;
  int reload_due_ = 0;  // main loop only: the reloads the next reload job does

  // Declared last: destroyed first, so no task outlives what it calls into.
  std::unique_ptr<ProcessWatcher> processes_;
  // Its runs use the process watcher and the API client; the tasks below
  // fire events into it.
  std::unique_ptr<Hooks> hooks_;
  util::TaskGroup tasks_{16};   // bounded: a login that enables many tunnels fetches in waves
  util::TaskGroup loop_tasks_;  // the main loop's login and reloads, at most one of each
};

}  // namespace tunlab::service
