// Service construction, the main loop and the stop sequence.
#include "service/service.h"

#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "env/env.h"
#include "metrics/exposition.h"
#include "metrics/listener.h"
#include "rpc/transports.h"
#include "service/rpc_server.h"
#include "service/service_config.h"
#include "service/stats.h"
#include "service/updater.h"
#include "util/thread_start.h"
#include "util/version.h"
#include "util/wait_group.h"

namespace tunlab::service {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kAutoLoginTicks = 300;
constexpr std::uint64_t kReloadUserTicks = 12000;
constexpr std::uint64_t kReloadTunnelsTicks = 24000;
constexpr std::uint64_t kReloadNodesTicks = 48000;
constexpr std::uint64_t kStatsTicks = 10;
constexpr std::uint64_t kKeepAliveTicks = 600;
constexpr std::uint64_t kUpdateProgressTicks = 5;
// The main loop counts as alive while it has passed within this time.
constexpr auto kHealthLimit = 2s;
// Hooks of the stop (daemon_stopping) may run until this long after it began.
constexpr auto kHooksStopBudget = 5s;

// The reloads a reload job does.
constexpr int kReloadUser = 1;  // with the notifications
constexpr int kReloadTunnels = 2;
constexpr int kReloadNodes = 4;

}  // namespace

Service::Service(ServiceOptions o)
    : config_(std::move(o.config)),
      api_(o.api ? std::move(o.api) : api::NewAPI(*config_)),
      frpc_path_(o.frpc_path.empty() ? env::FrpcPath() : o.frpc_path),
      pid_(o.pid ? o.pid : env::Pid()),
      handle_signals_(o.handle_signals),
      stop_logger_(o.stop_logger),
      on_tick_(std::move(o.on_tick)),
      tunnels_(*config_),
      processes_(std::make_unique<ProcessWatcher>()) {
  stats_ = std::make_unique<StatsAggrenator>();
  setUser(noLoginUser());
  log_.Info("开始初始化守护进程: {}", util::VersionFull());
  // The updater and the frpc version probe both report through it.
  const auto broadcast_update = [this] {
    if (rpc_) rpc_->BroadcastUpdate();
  };
  UpdaterHooks updater_hooks;
  updater_hooks.broadcast = broadcast_update;
  updater_hooks.update_available = [this](std::string offer) {
    Event(DaemonEvent(kHookUpdateAvailable, std::move(offer)));
  };
  updater_hooks.frpc_version = [this] {
    const FrpcVersionInfo v = GetFrpcVersion();
    return v.loaded ? v.version : std::string();
  };
  updater_ = std::make_unique<Updater>(*config_, *api_, std::move(updater_hooks));

  FrpcVersion::Hooks hooks;
  hooks.set_update_version = [this](const std::string& v) { updater_->SetFrpcVersion(v); };
  hooks.broadcast_update = broadcast_update;
  frpc_version_ = std::make_unique<FrpcVersion>(*config_, frpc_path_, std::move(hooks));
  frpc_version_->LoadFrpcVersion();
  rpc_ =
      std::make_unique<RpcServer>(RpcDeps{*this, tunnels_, *config_, *api_, *stats_, *updater_, [this] { Shutdown(); },
                                          [this](bool connect) {
                                            transports_->Remote().Disconnect();
                                            if (connect) transports_->Remote().Connect();
                                          },
                                          [this] { return transports_ ? transports_->WebUiAddress() : std::string(); },
                                          [this] { return metrics_ ? metrics_->Text() : std::string(); }});
  rpc::TransportOptions transport;
  transport.socket_path = std::move(o.socket_path);
  // The remote-management link goes out the way API requests do.
  transport.remote.proxy = api_->Options().proxy;
  transport.remote.dialer = api_->Options().dialer;
  transport.remote.tls = api_->Options().tls;
  transport.on_grpc_failure = [this](const util::Error& err) {
    log_.Fatal("gRPC 服务异常退出: {}", err);
    Shutdown();
  };
  transports_ = std::make_unique<rpc::Transports>(rpc_->Methods(), *config_, std::move(transport));
  metrics_ = std::make_unique<metrics::Exposition>(metricsView());
  hooks_ = std::make_unique<Hooks>(config_->GetHooks(), std::make_unique<HookRunnerImpl>(*api_, *processes_));
}

metrics::ServiceView Service::metricsView() {
  metrics::ServiceView view;
  view.tunnels = [this] {
    std::vector<metrics::TunnelRow> rows;
    tunnels_.ForEach([&](std::int32_t, Tunnel& t) {
      const Tunnel::Record record = t.GetRecord();
      const ::Tunnel& m = record.message;
      const std::optional<::StatsEntry>& stats = record.stats;
      metrics::TunnelRow& r = rows.emplace_back();
      r.id = m.id();
      r.name = m.name();
      r.type = m.type();
      r.node = m.node();
      r.enabled = m.enabled();
      r.state = m.state();
      r.state_name = ::Tunnel_State_Name(m.state());
      r.restarts = static_cast<std::uint64_t>(record.restarts);
      if (stats) {
        r.sent_bytes = stats->total_ul();
        r.received_bytes = stats->total_dl();
        r.connections = stats->connections();
      }
    });
    return rows;
  };
  // The status mirror, not LoggedIn(): a login in progress holds lUser.
  view.logged_in = [this] { return status_.load() == ::User_Status_LoggedIn; };
  view.ticking = [this] {
    const std::int64_t last = last_tick_.load();
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    return last != 0 && now - last < std::chrono::nanoseconds(kHealthLimit).count();
  };
  return view;
}

Service::~Service() {
  Shutdown();
  api_->Close();
  loop_tasks_.Wait();  // its jobs call into everything below
  updater_->Stop();    // its tasks call back into the handlers
  interrupts_.reset();
  watchdog_.request_stop();
  watchdog_cv_.notify_all();
}

::User Service::noLoginUser() {
  ::User u;
  u.set_status(::User_Status_NoLogin);
  return u;
}

// ---- run and stop ----------------------------------------------------------

util::Error Service::Run() {
  if (auto err = transports_->Start()) return err;
  metrics_listener_ = metrics::Listener::New(*config_, *metrics_);
  if (metrics_listener_) metrics_listener_->Start();
  // Signals are taken before the start is announced, so a client that stops
  // the daemon as soon as it is up never kills it mid-start.
  if (handle_signals_) startInterruptTask();
  log_.Info("守护进程初始化完成");
  Event(DaemonEvent(kHookDaemonStarted));
  notifier_.Ready();
  ArmAutoLogin();
  for (std::uint64_t tick = 0;; ++tick) {
    const auto began = std::chrono::steady_clock::now();
    Tick(tick);
    notifier_.Tick(notify_status_, std::chrono::steady_clock::now());
    if (on_tick_) on_tick_(std::chrono::steady_clock::now() - began);
    // The loop's own look saves the daemon a thread that would wait for signals.
    if (interrupts_) interrupts_->Poll();
    if (stopC_.IsClosed()) break;
    waitForNextPass();
  }
  // A second interrupt must reach its handler while the stop runs.
  if (interrupts_) interrupts_->Relay();
  stopSequence();
  return {};
}

void Service::waitForNextPass() {
  if (!interrupts_) {
    stopC_.WaitFor(100ms);
    return;
  }
  // A signal cuts the wait short, so the stop begins as soon as it comes.
  pollfd fds[2] = {{interrupts_->WakeFd(), POLLIN, 0}, {stopC_.WakeFd(), POLLIN, 0}};
  (void)::poll(fds, fds[1].fd >= 0 ? 2 : 1, 100);
}

void Service::Shutdown() {
  std::lock_guard lk(shutdown_mu_);
  if (!stopC_.Close()) return;
  auto watchdog = util::StartThread<std::jthread>([this](std::stop_token st) {
    std::unique_lock wl(watchdog_mu_);
    if (watchdog_cv_.wait_for(wl, st, 10s, [] { return false; }) || st.stop_requested()) return;
    std::fputs("守护进程退出超时, 强制结束\n", stderr);
    std::_Exit(2);
  });
  // Without a thread for it the stop goes on unwatched.
  if (watchdog) {
    watchdog_ = std::move(*watchdog);
  } else {
    log_.Error("无法启动退出计时: {}", watchdog.Err());
  }
}

void Service::startInterruptTask() {
  // The first interrupt stops the daemon, the second ends it at once.
  interrupts_ = util::OnInterrupt([this, seen = 0]() mutable {
    if (++seen == 1) {
      Shutdown();
      return;
    }
    log_.Fatal("正在强制退出");
    std::fflush(nullptr);
    std::_Exit(1);
  });
}

void Service::stopSequence() {
  const auto began = std::chrono::steady_clock::now();
  notifier_.Stopping();
  log_.Info("守护进程退出中");
  Event(DaemonEvent(kHookDaemonStopping));
  // A login or reload under way ends now, and nothing it changed is missed
  // by the tunnels' stop below.
  api_->Close();
  loop_tasks_.Wait();
  updater_->Stop();
  if (metrics_listener_) metrics_listener_->Stop();
  transports_->Stop([this] { closeStreams(); });
  closeStreams();
  stopAllTunnels(tunnels_.Snapshot());
  tasks_.Wait();
  hooks_->Stop(
      std::max<std::chrono::milliseconds>(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   began + kHooksStopBudget - std::chrono::steady_clock::now())));
  if (stop_logger_) {
    if (auto* l = log::Default()) l->Stop();
  }
}

void Service::stopAllTunnels(const TunnelTable::Map& table) {
  util::WaitGroup wg;
  // The tunnels are first asked to exit and then awaited together, so the wait is as long as the
  // slowest one and not the sum.
  for (const auto& [id, t] : table) t->RequestExit(wg);
  wg.Wait();
}

// A stream handler waits inside its subscription for the next message;
// closing the lists ends those calls, which the servers wait for.
void Service::closeStreams() {
  tunnels_.Broadcasts().Close();
  rpc_->Broadcasts().Close();
  stats_->Close();
  if (auto* l = log::Default()) l->Broadcasts().Close();
}

// ---- the main loop ---------------------------------------------------------

void Service::Tick(std::uint64_t tick) {
  last_tick_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  takeLoopOutcomes();
  startLoopJobs(tick);
  tickTunnels(tick % kStatsTicks == 0);
  if (tick % kKeepAliveTicks == 0) {
    rpc_->Broadcasts().Broadcast(::StateUpdate());
    tunnels_.Broadcast(::TunnelUpdate());
    if (auto* l = log::Default()) l->Broadcasts().Broadcast(::Log());
    updater_->Tick();
  }
  if (tick % kUpdateProgressTicks == 0 && updater_->Downloading()) rpc_->BroadcastUpdate();
}

void Service::ArmAutoLogin() {
  if (config_->GetToken().empty()) return;
  setStatus(::User_Status_Pending);
  auto_login_ = true;
}

// The login and the reloads wait on the network, so they run as jobs; a job
// still under way when its next turn comes is not started twice: a login is
// tried again 300 ticks later, reloads that fell due meanwhile follow it.
void Service::startLoopJobs(std::uint64_t tick) {
  bool login_step = false;
  if (tick % kAutoLoginTicks == 0 && auto_login_ && status_.load() == ::User_Status_Pending) {
    login_step = true;
    util::Error refused;
    login_job_.Start(
        loop_tasks_, [this] { return autoLogin(); }, &refused);
    noteJobRefused(refused);
  }
  // Whether the user is logged in is asked by the job: a login under way
  // holds lUser, and the tick does not wait for it.
  if (!login_step && tick % kReloadUserTicks == 0) {
    reload_due_ |= kReloadUser;
    if (tick % kReloadTunnelsTicks == 0) reload_due_ |= kReloadTunnels;
    if (tick % kReloadNodesTicks == 0) reload_due_ |= kReloadNodes;
  }
  if (reload_due_ == 0) return;
  util::Error refused;
  if (reload_job_.Start(
          loop_tasks_, [this, due = reload_due_] { return reloadCatalogue(due); }, &refused)) {
    reload_due_ = 0;
  }
  noteJobRefused(refused);
}

// One line for a run of refused starts (a job merely still under way is no
// refusal); the next start that is not refused ends the run.
void Service::noteJobRefused(const util::Error& refused) {
  if (!refused) {
    job_refused_ = false;
    return;
  }
  if (!std::exchange(job_refused_, true)) log_.Error("无法开始后台任务: {}", refused);
}

void Service::takeLoopOutcomes() {
  if (auto err = login_job_.Take()) {
    // Any other failure keeps auto-login on for the next attempt.
    if (!*err || err->Is(kErrInvalidToken)) auto_login_ = false;
  }
  if (auto notes = reload_job_.Take()) {
    for (const LoopNote& n : *notes) {
      if (n.level == ::Log_Level_Warn) {
        log_.Warn(n.text);
      } else {
        log_.Error(n.text);
      }
    }
  }
}

util::Error Service::autoLogin() {
  util::Error err = Login(config_->GetToken(), true);
  if (!err.Is(kErrInvalidToken)) return err;
  if (util::Error err = config_->Mutate([](config::Config& c) { c.Token.clear(); })) LogSaveError(err);
  {
    std::unique_lock lk(lUser);
    setStatus(::User_Status_NoLogin);
    rpc_->BroadcastUser();
  }
  log_.Error("访问密钥无效, 已禁用自动登录");
  Event(DaemonEvent(kHookLoginLost, "访问密钥无效, 已禁用自动登录"));
  return err;
}

std::vector<Service::LoopNote> Service::reloadCatalogue(int due) {
  std::vector<LoopNote> notes;
  if (!LoggedIn()) return notes;
  if (auto err = ReloadUser()) {
    notes.push_back({::Log_Level_Error, err.Text()});
  } else if (auto nerr = ReloadNotifications()) {
    notes.push_back({::Log_Level_Warn, nerr.Text()});
  }
  if (due & kReloadTunnels) {
    if (auto err = ReloadTunnels()) notes.push_back({::Log_Level_Error, err.Text()});
  }
  if (due & kReloadNodes) {
    if (auto err = ReloadNodes()) notes.push_back({::Log_Level_Error, err.Text()});
  }
  return notes;
}

void Service::tickTunnels(bool sample) {
  StatsSample figures;
  if (sample) figures.reserve(last_sample_size_);
  // The status mirror, not LoggedIn(): a login in progress holds lUser.
  NotifyStatus counts{status_.load() == ::User_Status_LoggedIn, 0, 0};
  tunnels_.TickAll(sample, [&](const Tunnel::TickOutcome& out) {
    counts.enabled += out.enabled ? 1 : 0;
    counts.running += out.state == ::Tunnel_State_RUNNING ? 1 : 0;
    if (out.figures) figures.push_back(*out.figures);
  });
  notify_status_ = counts;
  if (!sample) return;
  last_sample_size_ = figures.size();
  stats_->Append(std::move(figures));
}

// ---- what supervisors need -------------------------------------------------

util::Result<std::string> Service::GetTunnelConfig(std::int32_t id, const std::string& frpc_version,
                                                   std::int64_t traffic_opt) {
  return api_->GetTunnelConfig(id, frpc_version, traffic_opt);
}

// Taken from the API client rather than from the configuration.
std::string Service::AccessKey() { return api_->Token(); }

void Service::BroadcastTunnel(const ::TunnelUpdate& update) { tunnels_.Broadcast(update); }

FrpcVersionInfo Service::GetFrpcVersion() { return frpc_version_->GetFrpcVersion(); }

void Service::LoadFrpcVersion() { frpc_version_->LoadFrpcVersion(); }

void Service::SetFrpcVersion(const std::string& version) { frpc_version_->SetFrpcVersion(version); }

void Service::Event(HookEvent event) {
  if (hooks_) hooks_->Fire(std::move(event));
}

}  // namespace tunlab::service
