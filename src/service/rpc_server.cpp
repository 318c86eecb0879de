// The control API's handlers.
#include "service/rpc_server.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/config.h"
#include "env/env.h"
#include "log/logger.h"
#include "service/service.h"
#include "service/stats.h"
#include "service/tunnel.h"
#include "util/helpers.h"
#include "util/version.h"

namespace tunlab::service {

namespace {

util::Error InvalidArgument() { return util::Error::New(kErrInvalidArgument); }

std::string Trim(const std::string& s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The typed views that the method table's entries forward to.
template <class T>
class SinkSendable final : public util::Sendable<T> {
 public:
  explicit SinkSendable(rpc::MessageSink& sink) : sink_(sink) {}
  util::Error Send(const T& message) override { return sink_.Send(message); }

 private:
  rpc::MessageSink& sink_;
};

template <class Req>
const Req* RequestAs(const google::protobuf::Message& msg) {
  return google::protobuf::DynamicCastToGenerated<Req>(&msg);
}

util::Error WrongRequestType(const google::protobuf::Message& msg) {
  return util::Errorf("unexpected request message {}", msg.GetTypeName());
}

template <class Req, class Resp>
rpc::UnaryMethod Unary(RpcServer* self, util::Result<Resp> (RpcServer::*fn)(const rpc::CallContext&, const Req&)) {
  return {&Req::default_instance(),
          [self, fn](const rpc::CallContext& ctx, const google::protobuf::Message& msg) -> util::Result<rpc::MessagePtr> {
            const Req* req = RequestAs<Req>(msg);
            if (!req) return WrongRequestType(msg);
            util::Result<Resp> resp = (self->*fn)(ctx, *req);
            if (!resp) return resp.Err();
            return rpc::MessagePtr(std::make_unique<Resp>(std::move(*resp)));
          }};
}

template <class Out>
rpc::StreamMethod Stream(RpcServer* self,
                         util::Error (RpcServer::*fn)(const rpc::CallContext&, const ::Empty&, util::Sendable<Out>&)) {
  return {&::Empty::default_instance(), true, false,
          [self, fn](const rpc::CallContext& ctx, const google::protobuf::Message& msg, rpc::MessageSink& sink) {
            const ::Empty* req = RequestAs<::Empty>(msg);
            if (!req) return WrongRequestType(msg);
            SinkSendable<Out> out(sink);
            return (self->*fn)(ctx, *req, out);
          }};
}

util::Result<::Empty> EmptyOr(util::Error err) {
  if (err) return err;
  return ::Empty();
}

util::Error NotImplemented(std::string_view method) {
  return util::Error::WithPayload(fmt::format("method {} not implemented", method),
                                  rpc::StatusCode{rpc::kCodeUnimplemented});
}

}  // namespace

RpcServer::RpcServer(Service& svc)
    : svc_(svc),
      bl_([this](util::Sendable<::StateUpdate>& out) { return sendState(out); }),
      methods_(buildMethods()) {}

rpc::MethodTable RpcServer::buildMethods() {
  rpc::MethodTable t;
  t.service_name = "TunlabService";
  t.streams = {
      {"StreamLog", Stream(this, &RpcServer::StreamLog)},
      {"StreamTunnels", Stream(this, &RpcServer::StreamTunnels)},
      {"StreamUpdate", Stream(this, &RpcServer::StreamUpdate)},
      {"StreamStats", Stream(this, &RpcServer::StreamStats)},
  };
  t.unary = {
      {"Login", Unary(this, &RpcServer::Login)},
      {"Logout", Unary(this, &RpcServer::Logout)},
      {"UpdateTunnel", Unary(this, &RpcServer::UpdateTunnel)},
      {"AuthTunnel", Unary(this, &RpcServer::AuthTunnel)},
      {"ReloadTunnels", Unary(this, &RpcServer::ReloadTunnels)},
      {"ReloadNodes", Unary(this, &RpcServer::ReloadNodes)},
      {"ClearLog", Unary(this, &RpcServer::ClearLog)},
      {"Shutdown", Unary(this, &RpcServer::Shutdown)},
      {"CheckUpdate", Unary(this, &RpcServer::CheckUpdate)},
      {"ConfirmUpdate", Unary(this, &RpcServer::ConfirmUpdate)},
      {"UpdateConfig", Unary(this, &RpcServer::UpdateConfig)},
      {"OpenCWD", Unary(this, &RpcServer::OpenCWD)},
  };
  return t;
}

util::Error RpcServer::checkCaller(std::string_view method, const rpc::CallContext& ctx) const {
  return CheckCaller(method, ctx, svc_.Cfg());
}

// ---- streams ----

util::Error RpcServer::StreamLog(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::Log>& out) {
  if (util::Error err = checkCaller("StreamLog", ctx)) return err;
  log::Logger* logger = log::Default();
  if (!logger) return util::Error::New("logger not running");
  return logger->Broadcasts().Subscribe(out);
}

util::Error RpcServer::StreamTunnels(const rpc::CallContext& ctx, const ::Empty&,
                                     util::Sendable<::TunnelUpdate>& out) {
  if (util::Error err = checkCaller("StreamTunnels", ctx)) return err;
  return svc_.SubscribeTunnels(out);
}

util::Error RpcServer::StreamUpdate(const rpc::CallContext& ctx, const ::Empty&,
                                    util::Sendable<::StateUpdate>& out) {
  if (util::Error err = checkCaller("StreamUpdate", ctx)) return err;
  return bl_.Subscribe(out);
}

util::Error RpcServer::StreamStats(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::StatsUpdate>& out) {
  if (util::Error err = checkCaller("StreamStats", ctx)) return err;
  return svc_.Stats().Subscribe(out);
}

util::Error RpcServer::sendState(util::Sendable<::StateUpdate>& out) {
  ::StateUpdate state;
  *state.mutable_user() = svc_.GetUser();
  *state.mutable_nodes() = svc_.GetNodes();
  *state.mutable_config() = svc_.ConfigProto();
  *state.mutable_update() = svc_.GetUpdateState();
  *state.mutable_notifications() = svc_.GetNotifications();
  return out.Send(state);
}

// ---- login ----

util::Result<::Empty> RpcServer::Login(const rpc::CallContext& ctx, const ::LoginRequest& req) {
  if (util::Error err = checkCaller("Login", ctx)) return err;
  return EmptyOr(svc_.Login(Trim(req.token()), /*auto_start=*/false));
}

util::Result<::Empty> RpcServer::Logout(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("Logout", ctx)) return err;
  return EmptyOr(svc_.Logout());
}

// ---- tunnels ----

util::Result<::TunnelUpdate> RpcServer::UpdateTunnel(const rpc::CallContext& ctx, const ::TunnelUpdate& req) {
  if (util::Error err = checkCaller("UpdateTunnel", ctx)) return err;
  if (!req.has_tunnel()) return InvalidArgument();
  switch (req.action()) {
    case ::TunnelUpdate_Action_Add:
      return addTunnel(req.tunnel());
    case ::TunnelUpdate_Action_Update:
      return enableTunnel(req.tunnel());
    case ::TunnelUpdate_Action_Delete:
      return deleteTunnel(req.tunnel());
    case ::TunnelUpdate_Action_Edit:
      return editTunnel(req.tunnel());
    default:
      return InvalidArgument();
  }
}

util::Result<::TunnelUpdate> RpcServer::addTunnel(const ::Tunnel& t) {
  auto created = svc_.Api().CreateTunnel(t);
  if (!created) return created.Err();
  (void)svc_.ReloadTunnels();  // the new tunnel shows up at the next reload at the latest
  ::TunnelUpdate reply;
  if (*created) *reply.mutable_tunnel() = std::move(**created);
  return reply;
}

util::Result<::TunnelUpdate> RpcServer::enableTunnel(const ::Tunnel& t) {
  std::unique_lock lk(svc_.TunnelsLock());
  const auto it = svc_.Tunnels().find(t.id());
  if (it == svc_.Tunnels().end()) return InvalidArgument();
  it->second->SetEnabled(t.enabled());
  svc_.saveAutostartTunnels();
  return ::TunnelUpdate();
}

util::Result<::TunnelUpdate> RpcServer::deleteTunnel(const ::Tunnel& t) {
  if (t.id() == 0) return InvalidArgument();
  // Which ids the service reports as deleted or failed does not matter: the
  // reload below shows what is left.
  auto deleted = svc_.Api().DeleteTunnel(t.id());
  if (!deleted) return deleted.Err();
  (void)svc_.ReloadTunnels();
  return ::TunnelUpdate();
}

util::Result<::TunnelUpdate> RpcServer::editTunnel(const ::Tunnel& t) {
  util::Error err = t.node() != 0 ? svc_.Api().MigrateTunnel(t) : svc_.Api().EditTunnel(t).Err();
  if (err) return err;
  (void)svc_.ReloadTunnels();
  // A running frpc still has the old configuration.
  std::shared_lock lk(svc_.TunnelsLock());
  const auto it = svc_.Tunnels().find(t.id());
  if (it != svc_.Tunnels().end() && it->second->GetEnabled()) it->second->RequestRestart();
  return ::TunnelUpdate();
}

util::Result<::Empty> RpcServer::AuthTunnel(const rpc::CallContext& ctx, const ::TunnelAuthRequest& req) {
  if (util::Error err = checkCaller("AuthTunnel", ctx)) return err;
  return EmptyOr(svc_.Api().AuthTunnel(req.id(), req.ip()));
}

util::Result<::Empty> RpcServer::ReloadTunnels(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("ReloadTunnels", ctx)) return err;
  if (!svc_.LoggedIn()) return ErrNotLoggedIn;
  return EmptyOr(svc_.ReloadTunnels());
}

// ---- nodes ----

util::Result<::Empty> RpcServer::ReloadNodes(const rpc::CallContext& ctx, const ::ReloadNodesRequest& req) {
  if (util::Error err = checkCaller("ReloadNodes", ctx)) return err;
  if (!svc_.LoggedIn()) return ErrNotLoggedIn;
  if (!req.force() && !nodeReloadDue()) return ::Empty();
  // The node list is shown with the user's plan, so both are refreshed together.
  if (util::Error err = svc_.ReloadUser()) return err;
  if (util::Error err = svc_.ReloadNodes()) return err;
  markNodesReloaded();
  return ::Empty();
}

bool RpcServer::nodeReloadDue() {
  std::lock_guard lk(nodes_mu_);
  return !lastUpdateNodes || std::chrono::steady_clock::now() - *lastUpdateNodes >= kNodeReloadInterval;
}

void RpcServer::markNodesReloaded() {
  std::lock_guard lk(nodes_mu_);
  lastUpdateNodes = std::chrono::steady_clock::now();
}

// ---- daemon ----

util::Result<::Empty> RpcServer::ClearLog(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("ClearLog", ctx)) return err;
  if (log::Logger* logger = log::Default()) logger->Clear();
  return ::Empty();
}

util::Result<::Empty> RpcServer::Shutdown(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("Shutdown", ctx)) return err;
  svc_.Shutdown();
  return ::Empty();
}

util::Result<::Empty> RpcServer::OpenCWD(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("OpenCWD", ctx)) return err;
  return EmptyOr(util::OpenUrl(env::WorkingDir(), env::InDocker()));
}

// ---- updates ----

util::Result<::SoftwareUpdate> RpcServer::CheckUpdate(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("CheckUpdate", ctx)) return err;
  // UNFINISHED: the updater's check (CheckUpdate of the Updater, then a copy
  // of its state) arrives with the updater.
  return NotImplemented("CheckUpdate");
}

util::Result<::Empty> RpcServer::ConfirmUpdate(const rpc::CallContext& ctx, const ::Empty&) {
  if (util::Error err = checkCaller("ConfirmUpdate", ctx)) return err;
  // UNFINISHED: with the updater: under its lock read status, update_url and
  // the ready tasks; not Ready -> kErrUpdateState; an update_url opens the
  // page for local callers only (util::Error::New(kErrRemoteDenied) otherwise); else StartUpdate, then
  // svc_.Shutdown().
  return NotImplemented("ConfirmUpdate");
}

util::Result<::Empty> RpcServer::UpdateConfig(const rpc::CallContext& ctx, const ::ServiceConfig& req) {
  if (util::Error err = checkCaller("UpdateConfig", ctx)) return err;
  ConfigChange change;
  svc_.Cfg().Mutate([&](config::Config& c) {
    change = ApplyServiceConfig(c, req, ctx.IsLocal());
    if (change.updates_turned_off) {
      if (util::BuildVersion().find('-') != std::string_view::npos) {
        log::LoggerSourced("Service").Warn("当前正在使用测试版程序, 更新检查会在重启后自动启用");
      }
      // UNFINISHED: the updater's part, still under the configuration lock:
      // ResetState (cancels a download), wait for the download task to end,
      // CleanupUpdateFiles with no filter, then BroadcastUpdate().
    }
  });
  if (change.remote_link_changed) {
    // UNFINISHED: the remote-management link: Disconnect, then Connect when
    // remote management is now on. Done here, after the mutation, because the
    // configuration lock is innermost and the link takes locks of its own.
  }
  BroadcastConfig();
  return ::Empty();
}

// ---- state broadcasts ----

void RpcServer::BroadcastUser() { BroadcastUser(svc_.GetUser()); }
void RpcServer::BroadcastNodes() { BroadcastNodes(svc_.GetNodes()); }
void RpcServer::BroadcastNotifications() { BroadcastNotifications(svc_.GetNotifications()); }

void RpcServer::BroadcastUser(const ::User& user) {
  ::StateUpdate u;
  *u.mutable_user() = user;
  bl_.Broadcast(std::move(u));
}

void RpcServer::BroadcastNodes(const ::NodeList& nodes) {
  ::StateUpdate u;
  *u.mutable_nodes() = nodes;
  bl_.Broadcast(std::move(u));
}

void RpcServer::BroadcastNotifications(const ::NotificationList& notifications) {
  ::StateUpdate u;
  *u.mutable_notifications() = notifications;
  bl_.Broadcast(std::move(u));
}

void RpcServer::BroadcastConfig() {
  ::StateUpdate u;
  *u.mutable_config() = svc_.ConfigProto();
  bl_.Broadcast(std::move(u));
}

void RpcServer::BroadcastUpdate() {
  ::StateUpdate u;
  *u.mutable_update() = svc_.GetUpdateState();
  bl_.Broadcast(std::move(u));
}

}  // namespace tunlab::service
