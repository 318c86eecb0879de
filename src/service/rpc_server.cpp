// The control API's handlers.
#include "service/rpc_server.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "env/env.h"
#include "log/logger.h"
#include "service/service_config.h"
#include "service/stats.h"
#include "service/status_server.h"
#include "service/updater.h"
#include "update/update.h"
#include "util/helpers.h"
#include "util/strings.h"
#include "util/version.h"

namespace tunlab::service {

namespace {

util::Error invalidArgument() { return util::Error::New(kErrInvalidArgument); }

util::Result<::Empty> emptyOr(util::Error err) {
  if (err) return err;
  return ::Empty();
}

}  // namespace

const char* const kErrInvalidArgument = "invalid arguement";
const char* const kErrUpdateState = "更新状态不正确";

// The members are initialised in the order of their declaration: buildMethods reads d_, so d_ has
// to come before methods_. Both the list's callback and the table's rows keep `this`, which is why
// the server can be neither copied nor assigned.
RpcServer::RpcServer(RpcDeps deps)
    : d_(std::move(deps)),
      bl_([this](util::Sendable<::StateUpdate>& out) { return sendState(out); }),
      methods_(buildMethods()) {}

// The one list of the control API's methods and who else may call them:
// remote callers never log in or out, stop the daemon or open local windows.
rpc::MethodTable RpcServer::buildMethods() {
  using enum rpc::RemoteAccess;
  rpc::MethodTable t("TunlabService", [&cfg = d_.config] { return RemotePermissionsOf(cfg); });
  t.Add(rpc::Stream("StreamLog", kAllowed, this, &RpcServer::streamLog))
      .Add(rpc::Stream("StreamTunnels", kAllowed, this, &RpcServer::streamTunnels))
      .Add(rpc::Stream("StreamUpdate", kAllowed, this, &RpcServer::streamUpdate))
      .Add(rpc::Stream("StreamStats", kDenied, this, &RpcServer::streamStats))
      .Add(rpc::Unary("Login", kDenied, this, &RpcServer::login))
      .Add(rpc::Unary("Logout", kDenied, this, &RpcServer::logout))
      .Add(rpc::Unary("UpdateTunnel", kAllowed, this, &RpcServer::updateTunnel))
      .Add(rpc::Unary("AuthTunnel", kAllowed, this, &RpcServer::authTunnel))
      .Add(rpc::Unary("ReloadTunnels", kAllowed, this, &RpcServer::reloadTunnels))
      .Add(rpc::Unary("ReloadNodes", kAllowed, this, &RpcServer::reloadNodes))
      .Add(rpc::NeverBlocks(rpc::Unary("ClearLog", kAllowed, this, &RpcServer::clearLog)))
      .Add(rpc::Unary("Shutdown", kDenied, this, &RpcServer::shutdown))
      .Add(rpc::Unary("CheckUpdate", kIfUpdatesAllowed, this, &RpcServer::checkUpdate))
      .Add(rpc::Unary("ConfirmUpdate", kIfUpdatesAllowed, this, &RpcServer::confirmUpdate))
      .Add(rpc::Unary("UpdateConfig", kIfConfigAllowed, this, &RpcServer::updateConfig))
      .Add(rpc::Unary("OpenCWD", kDenied, this, &RpcServer::openCwd));
  AddStatusMethods(t, StatusDeps{d_.session, d_.tunnels, d_.config, d_.updater, d_.webui_address, d_.metrics});
  return t;
}

// ---- streams ----

// Every stream ends as soon as its caller has gone, not at its next message.
util::Error RpcServer::streamLog(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::Log>& out) {
  log::Logger* logger = log::Default();
  if (!logger) return util::Error::New("logger not running");
  return logger->Broadcasts().Subscribe(out, ctx.cancelled);
}

util::Error RpcServer::streamTunnels(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::TunnelUpdate>& out) {
  return d_.tunnels.Subscribe(out, ctx.cancelled);
}

util::Error RpcServer::streamUpdate(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::StateUpdate>& out) {
  return bl_.Subscribe(out, ctx.cancelled);
}

util::Error RpcServer::streamStats(const rpc::CallContext& ctx, const ::Empty&, util::Sendable<::StatsUpdate>& out) {
  return d_.stats.Subscribe(out, ctx.cancelled);
}

// Builds a full state from five separate reads. No lock is held across them here, so a part may
// change while the next one is being read.
util::Error RpcServer::sendState(util::Sendable<::StateUpdate>& out) {
  ::StateUpdate state;
  *state.mutable_user() = d_.session.GetUser();
  *state.mutable_nodes() = d_.session.GetNodes();
  *state.mutable_config() = ConfigProto(d_.config);
  *state.mutable_update() = d_.updater.State();
  *state.mutable_notifications() = d_.session.GetNotifications();
  return out.Send(state);
}

// ---- login ----

util::Result<::Empty> RpcServer::login(const rpc::CallContext&, const ::LoginRequest& req) {
  return emptyOr(d_.session.Login(std::string(util::Trim(req.token())), /*auto_start=*/false));
}

util::Result<::Empty> RpcServer::logout(const rpc::CallContext&, const ::Empty&) {
  return emptyOr(d_.session.Logout());
}

// ---- tunnels ----

util::Result<::TunnelUpdate> RpcServer::updateTunnel(const rpc::CallContext&, const ::TunnelUpdate& req) {
  if (!req.has_tunnel()) return invalidArgument();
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
      return invalidArgument();
  }
}

util::Result<::TunnelUpdate> RpcServer::addTunnel(const ::Tunnel& t) {
  auto created = d_.api.CreateTunnel(t);
  // A failed creation returns before the reload, so the local table is left as it was.
  if (!created) return created.Err();
  (void)d_.session.ReloadTunnels();  // the new tunnel shows up at the next reload at the latest
  ::TunnelUpdate reply;
  // The service may answer without a tunnel; the reply then has none set, but the call still
  // succeeds.
  if (*created) *reply.mutable_tunnel() = std::move(**created);
  return reply;
}

util::Result<::TunnelUpdate> RpcServer::enableTunnel(const ::Tunnel& t) {
  if (!d_.tunnels.Enable(t.id(), t.enabled())) return invalidArgument();
  return ::TunnelUpdate();
}

util::Result<::TunnelUpdate> RpcServer::deleteTunnel(const ::Tunnel& t) {
  if (t.id() == 0) return invalidArgument();
  // Which ids the service reports as deleted or failed does not matter: the
  // reload below shows what is left.
  auto deleted = d_.api.DeleteTunnel(t.id());
  if (!deleted) return deleted.Err();
  (void)d_.session.ReloadTunnels();
  return ::TunnelUpdate();
}

util::Result<::TunnelUpdate> RpcServer::editTunnel(const ::Tunnel& t) {
  // A node other than 0 asks for a migration, and node 0 for an edit in place; exactly one of the
  // two requests is made.
  util::Error err = t.node() != 0 ? d_.api.MigrateTunnel(t) : d_.api.EditTunnel(t).Err();
  // After a failure there is neither a reload nor a restart, so a running tunnel is not
  // interrupted for nothing.
  if (err) return err;
  (void)d_.session.ReloadTunnels();
  // A running frpc still has the old configuration.
  d_.tunnels.RestartIfEnabled(t.id());
  return ::TunnelUpdate();
}

util::Result<::Empty> RpcServer::authTunnel(const rpc::CallContext&, const ::TunnelAuthRequest& req) {
  return emptyOr(d_.api.AuthTunnel(req.id(), req.ip()));
}

util::Result<::Empty> RpcServer::reloadTunnels(const rpc::CallContext&, const ::Empty&) {
  if (!d_.session.LoggedIn()) return kErrNotLoggedIn;
  return emptyOr(d_.session.ReloadTunnels());
}

// ---- nodes ----

util::Result<::Empty> RpcServer::reloadNodes(const rpc::CallContext&, const ::ReloadNodesRequest& req) {
  if (!d_.session.LoggedIn()) return kErrNotLoggedIn;
  if (!req.force() && !nodeReloadDue()) return ::Empty();
  // The node list is shown with the user's plan, so both are refreshed together.
  if (util::Error err = d_.session.ReloadUser()) return err;
  if (util::Error err = d_.session.ReloadNodes()) return err;
  markNodesReloaded();
  return ::Empty();
}

bool RpcServer::nodeReloadDue() {
  std::lock_guard lk(nodes_mu_);
  // No stored time means that no reload has succeeded yet, so one is due. The steady clock keeps
  // the interval right when the system time is changed.
  return !lastUpdateNodes || std::chrono::steady_clock::now() - *lastUpdateNodes >= kNodeReloadInterval;
}

void RpcServer::markNodesReloaded() {
  std::lock_guard lk(nodes_mu_);
  lastUpdateNodes = std::chrono::steady_clock::now();
}

// ---- daemon ----

util::Result<::Empty> RpcServer::clearLog(const rpc::CallContext&, const ::Empty&) {
  if (log::Logger* logger = log::Default()) logger->Clear();
  return ::Empty();
}

util::Result<::Empty> RpcServer::shutdown(const rpc::CallContext&, const ::Empty&) {
  d_.shutdown();
  return ::Empty();
}

util::Result<::Empty> RpcServer::openCwd(const rpc::CallContext&, const ::Empty&) {
  return emptyOr(util::OpenUrl(env::WorkingDirPath(), env::InDocker()));
}

// ---- updates ----

util::Result<::SoftwareUpdate> RpcServer::checkUpdate(const rpc::CallContext&, const ::Empty&) {
  d_.updater.CheckUpdate();
  return d_.updater.State();
}

// A ready update either opens its page (local callers only: it opens on this
// machine) or is applied, after which the daemon stops so that the new files
// take over.
util::Result<::Empty> RpcServer::confirmUpdate(const rpc::CallContext& ctx, const ::Empty&) {
  Updater::Ready ready = d_.updater.ReadyState();
  if (ready.status != ::SoftwareUpdate_Status_Ready) return util::Error::New(kErrUpdateState);
  if (!ready.update_url.empty()) {
    if (!ctx.IsLocal()) return util::Error::New(rpc::kErrRemoteDenied);
    return emptyOr(util::OpenUrl(ready.update_url, env::InDocker()));
  }
  std::vector<std::optional<update::UpdateTask>> tasks(ready.tasks.begin(), ready.tasks.end());
  if (auto err = update::StartUpdate(tasks)) return err;
  d_.shutdown();
  return ::Empty();
}

util::Result<::Empty> RpcServer::updateConfig(const rpc::CallContext& ctx, const ::ServiceConfig& req) {
  ConfigChange change;
  // A failed save still leaves the change in force: the running daemon
  // follows it, and the next save writes it.
  const util::Error saved = d_.config.Mutate([&](config::Config& c) {
    change = ApplyServiceConfig(c, req, ctx.IsLocal());
    if (change.updates_turned_off && util::BuildVersion().find('-') != std::string_view::npos) {
      log::LoggerSourced("Service").Warn("当前正在使用测试版程序, 更新检查会在重启后自动启用");
    }
  });
  if (saved) LogSaveError(saved);
  // After the mutation: the configuration lock is innermost. A download
  // makes requests, and every request reads the proxy setting under the
  // configuration lock; waiting for it while holding that lock could wait
  // forever.
  if (change.updates_turned_off) {
    d_.updater.ResetState(::SoftwareUpdate_Status_NoUpdate);
    d_.updater.WaitDownload();
    d_.updater.CleanupUpdateFiles();
    BroadcastUpdate();
  }
  // The link takes locks of its own.
  if (change.remote_link_changed && d_.relink_remote) d_.relink_remote(d_.config.GetRemoteMgmt());
  BroadcastConfig();
  if (saved) return saved;
  return ::Empty();
}

// ---- state broadcasts ----

void RpcServer::BroadcastUser() {
  broadcastPart([&](::StateUpdate& u) { *u.mutable_user() = d_.session.GetUser(); });
}
void RpcServer::BroadcastNodes() {
  broadcastPart([&](::StateUpdate& u) { *u.mutable_nodes() = d_.session.GetNodes(); });
}
void RpcServer::BroadcastNotifications() {
  broadcastPart([&](::StateUpdate& u) { *u.mutable_notifications() = d_.session.GetNotifications(); });
}
void RpcServer::BroadcastConfig() {
  broadcastPart([&](::StateUpdate& u) { *u.mutable_config() = ConfigProto(d_.config); });
}
void RpcServer::BroadcastUpdate() {
  broadcastPart([&](::StateUpdate& u) { *u.mutable_update() = d_.updater.State(); });
}

// Only the part set by `fill` is present in the message, so the other parts are absent rather than
// empty. The message is complete before the list is touched.
void RpcServer::broadcastPart(const std::function<void(::StateUpdate&)>& fill) {
  ::StateUpdate u;
  fill(u);
  bl_.Broadcast(std::move(u));
}

}  // namespace tunlab::service
