// Service construction, the main loop and the stop sequence.
#include "service/service.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "env/env.h"
#include "service/grpc_service.h"
#include "service/rpc_server.h"
#include "rpc/orvex_rpc_server.h"
#include "rpc/webui_server.h"
#include "service/stats.h"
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

}  // namespace

Service::Service(ServiceOptions o)
    : config_(std::move(o.config)),
      api_(o.api ? std::move(o.api) : api::NewAPI(*config_)),
      frpc_path_(o.frpc_path.empty() ? env::FrpcPath() : o.frpc_path),
      pid_(o.pid ? o.pid : env::Pid()),
      socket_path_(std::move(o.socket_path)),
      handle_signals_(o.handle_signals),
      stop_logger_(o.stop_logger),
      on_tick_(std::move(o.on_tick)),
      blTunnel([this](util::Sendable<::TunnelUpdate>& s) { return tunnelSnapshot(s); }),
      processes_(std::make_unique<ProcessWatcher>()) {
  stats_ = std::make_unique<StatsAggrenator>(stopC_);
  setUser(NoLoginUser());
  log_.Info("开始初始化守护进程: {}", util::VersionFull());
  update_.set_service_version(std::string(util::BuildVersion()));
  update_.set_status(::SoftwareUpdate_Status_NoUpdate);

  FrpcVersion::Hooks hooks;
  hooks.set_update_version = [this](const std::string& v) {
    std::lock_guard lk(update_mu_);
    update_.set_frpc_version(v);
  };
  hooks.broadcast_update = [this] {
    if (rpc_) rpc_->BroadcastUpdate();
  };
  frpc_version_ = std::make_unique<FrpcVersion>(*config_, frpc_path_, std::move(hooks));
  frpc_version_->LoadFrpcVersion();
  rpc_ = std::make_unique<RpcServer>(*this);
  sRPC_ = std::make_unique<rpc::OrvexRpcServer>(rpc_->Methods(), rpc_->Methods().service_name);
}

Service::~Service() {
  Shutdown();
  stats_.reset();  // its task watches stopC_, which is destroyed before it otherwise
  if (interrupts_) {
    interrupts_->Signals().Close();  // ends the interrupt task's wait
    if (interrupt_task_.joinable()) interrupt_task_.join();
    interrupts_.reset();
  }
  watchdog_.request_stop();
  watchdog_cv_.notify_all();
}

::User Service::NoLoginUser() {
  ::User u;
  u.set_status(::User_Status_NoLogin);
  return u;
}

// ---- run and stop ----------------------------------------------------------

util::Error Service::Run() {
  if (!socket_path_.empty()) {
    if (auto err = startGrpc()) return err;
  } else {
    log_.Info("gRPC 控制界面未启用");
  }
  startMux();
  stats_->Run();
  // Signals are taken before the start is announced, so a client that stops
  // the daemon as soon as it is up never kills it mid-start.
  if (handle_signals_) startInterruptTask();
  log_.Info("守护进程初始化完成");
  ArmAutoLogin();
  for (std::uint64_t tick = 0;; ++tick) {
    const auto began = std::chrono::steady_clock::now();
    Tick(tick);
    if (on_tick_) on_tick_(std::chrono::steady_clock::now() - began);
    if (stopC_.IsClosed()) break;
    stopC_.WaitFor(100ms);
  }
  stopSequence();
  return {};
}

void Service::Shutdown() {
  std::lock_guard lk(shutdown_mu_);
  if (!stopC_.Close()) return;
  watchdog_ = std::jthread([this](std::stop_token st) {
    std::unique_lock wl(watchdog_mu_);
    if (watchdog_cv_.wait_for(wl, st, 10s, [] { return false; }) || st.stop_requested()) return;
    std::fputs("守护进程退出超时, 强制结束\n", stderr);
    std::_Exit(2);
  });
}

void Service::startInterruptTask() {
  interrupts_ = util::OnInterrupt();
  interrupt_task_ = std::jthread([this, &signals = interrupts_->Signals()] {
    if (!signals.Recv()) return;
    Shutdown();
    if (!signals.Recv()) return;
    log_.Fatal("正在强制退出");
    std::fflush(nullptr);
    std::_Exit(1);
  });
}

void Service::stopSequence() {
  log_.Info("守护进程退出中");
  {
    std::lock_guard lk(update_mu_);
    update_.set_status(::SoftwareUpdate_Status_NoUpdate);
  }
  if (webUI_) webUI_->Stop();
  sRPC_->Stop();
  stopGrpc();
  closeStreams();
  if (srpc_task_.joinable()) srpc_task_.join();
  TunnelTable table;
  {
    std::shared_lock lk(lTunnels);
    table = tunnels_;
  }
  stopAllTunnels(table);
  tasks_.Wait();
  if (stop_logger_) {
    if (auto* l = log::Default()) l->Stop();
  }
}

void Service::stopAllTunnels(const TunnelTable& table) {
  util::WaitGroup wg;
  for (const auto& [id, t] : table) t->RequestExit(wg);
  wg.Wait();
}

// ---- gRPC on the local socket ----------------------------------------------

util::Error Service::startGrpc() {
  auto listener = util::CreateUnixPipe(socket_path_);
  if (!listener) return listener.Err();
  listener_ = std::move(*listener);
  grpc_service_ = std::make_unique<GrpcService>(rpc_->Methods());
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.RegisterService(grpc_service_.get());
  grpc_ = builder.BuildAndStart();
  grpc_task_ = std::jthread([this] {
    for (;;) {
      auto fd = listener_->Accept();
      if (!fd) {
        if (!stopC_.IsClosed()) {
          log_.Fatal("gRPC 服务异常退出: {}", fd.Err());
          Shutdown();
        }
        return;
      }
      // gRPC's event engine drives the connection and expects a non-blocking socket.
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(grpc_.get(), *fd);
    }
  });
  return {};
}

// A stream handler waits inside its subscription for the next message;
// closing the lists ends those calls, which the servers wait for.
void Service::closeStreams() {
  blTunnel.Close();
  rpc_->Broadcasts().Close();
  if (auto* l = log::Default()) l->Broadcasts().Close();
}

// The Mux serve loop, and the Web UI that feeds it when configured.
void Service::startMux() {
  srpc_task_ = std::jthread([this] { sRPC_->Serve(); });
  webUI_ = rpc::NewWebUiServer(*sRPC_, *config_);
  if (webUI_) webUI_->Start();
}

void Service::stopGrpc() {
  if (!grpc_) return;
  closeStreams();
  listener_->Shutdown();
  if (grpc_task_.joinable()) grpc_task_.join();
  (void)listener_->Close();
  // The streams have ended with their lists; unary calls in flight, the
  // Shutdown call's own answer among them, get a moment to be answered.
  grpc_->Shutdown(std::chrono::system_clock::now() + 1s);
  grpc_->Wait();
}

// ---- the main loop ---------------------------------------------------------

void Service::Tick(std::uint64_t tick) {
  bool logged_in_step = false;
  if (tick % kAutoLoginTicks == 0 && auto_login_ && status_.load() == ::User_Status_Pending) {
    autoLogin();
    logged_in_step = true;
  }
  if (!logged_in_step && tick % kReloadUserTicks == 0 && LoggedIn()) reloadCatalogue(tick);
  tickTunnels(tick % kStatsTicks == 0);
  if (tick % kKeepAliveTicks == 0) {
    rpc_->Broadcasts().Broadcast(::StateUpdate());
    blTunnel.Broadcast(::TunnelUpdate());
    if (auto* l = log::Default()) l->Broadcasts().Broadcast(::Log());
  }
}

void Service::ArmAutoLogin() {
  if (config_->GetToken().empty()) return;
  setStatus(::User_Status_Pending);
  auto_login_ = true;
}

void Service::autoLogin() {
  const util::Error err = Login(config_->GetToken(), true);
  if (!err) {
    auto_login_ = false;
    return;
  }
  if (!err.Is(ErrInvalidToken)) return;  // try again on the next round
  config_->Mutate([](config::Config& c) { c.Token.clear(); });
  {
    std::unique_lock lk(lUser);
    setStatus(::User_Status_NoLogin);
    rpc_->BroadcastUser();
  }
  log_.Error("访问密钥无效, 已禁用自动登录");
  auto_login_ = false;
}

void Service::reloadCatalogue(std::uint64_t tick) {
  if (auto err = ReloadUser()) {
    log_.Error(err.Text());
  } else if (auto nerr = ReloadNotifications()) {
    log_.Warn(nerr.Text());
  }
  if (tick % kReloadTunnelsTicks == 0) {
    if (auto err = ReloadTunnels()) log_.Error(err.Text());
  }
  if (tick % kReloadNodesTicks == 0) {
    if (auto err = ReloadNodes()) log_.Error(err.Text());
  }
}

void Service::tickTunnels(bool sample) {
  std::shared_lock lk(lTunnels);
  for (const auto& [id, t] : tunnels_) t->Tick();
  if (!sample) return;
  ::StatsUpdate update;
  for (const auto& [id, t] : tunnels_) {
    if (auto entry = t->Stats()) (*update.mutable_tunnels())[id] = *entry;
  }
  stats_->Append(std::move(update));
}

// ---- what supervisors need -------------------------------------------------

util::Result<std::string> Service::GetTunnelConfig(std::int32_t id, const std::string& frpc_version,
                                                   std::int64_t traffic_opt) {
  return api_->GetTunnelConfig(id, frpc_version, traffic_opt);
}

std::string Service::AccessKey() { return api_->Token(); }

void Service::BroadcastTunnel(const ::TunnelUpdate& update) { blTunnel.Broadcast(update); }

FrpcVersionInfo Service::GetFrpcVersion() { return frpc_version_->GetFrpcVersion(); }

void Service::LoadFrpcVersion() { frpc_version_->LoadFrpcVersion(); }

void Service::SetFrpcVersion(const std::string& version) { frpc_version_->SetFrpcVersion(version); }

::SoftwareUpdate Service::GetUpdateState() {
  std::lock_guard lk(update_mu_);
  return update_;
}

}  // namespace tunlab::service
