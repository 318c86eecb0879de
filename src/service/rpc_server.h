// The control API's handlers: every method of TunlabService as one row of
// the method table that every transport serves, with its remote-access
// rule, and the broadcast list behind the state stream. The table also holds
// the clients' status service (service/status_server.h).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "api/api.h"
#include "config/config.h"
#include "grpc_service.pb.h"
#include "rpc/method_table.h"
#include "service/session.h"
#include "service/tunnel_table.h"
#include "util/broadcast_list.h"
#include "util/error.h"

namespace tunlab::service {

class StatsAggrenator;
class Updater;

extern const char* const kErrInvalidArgument;  // "invalid arguement"
extern const char* const kErrUpdateState;      // "更新状态不正确"

// Nodes are reloaded at most this often unless the caller forces it.
inline constexpr std::chrono::seconds kNodeReloadInterval{300};

// What the handlers work on.
struct RpcDeps {
  Session& session;
  TunnelTable& tunnels;
  config::Config& config;
  api::API& api;
  StatsAggrenator& stats;
  Updater& updater;
  std::function<void()> shutdown;
  // Closes the remote-management link, then asks for a new connection when
  // `connect`; null when there is no link (tests).
  std::function<void(bool connect)> relink_remote;
  // The Web UI's address while it serves, for the status service; null: none.
  std::function<std::string()> webui_address = {};
  // The metrics text, for the status service; null: none.
  std::function<std::string()> metrics = {};
};

class RpcServer {
 public:
  explicit RpcServer(RpcDeps deps);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // The methods by name, for every transport.
  const rpc::MethodTable& Methods() const { return methods_; }

  // ---- one part of the state changed: tell the StreamUpdate clients ----
  void BroadcastUser();
  void BroadcastNodes();
  void BroadcastConfig();
  void BroadcastUpdate();
  void BroadcastNotifications();
  // The state list itself; the main loop sends its keep-alives here.
  util::BroadcastList<::StateUpdate>& Broadcasts() { return bl_; }

 private:
  // ---- streams: return when the stream fails or its list is closed ----
  util::Error streamLog(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::Log>& out);
  util::Error streamTunnels(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::TunnelUpdate>& out);
  util::Error streamUpdate(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::StateUpdate>& out);
  util::Error streamStats(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::StatsUpdate>& out);

  // ---- unary methods ----
  util::Result<::Empty> login(const rpc::CallContext& ctx, const ::LoginRequest& req);
  util::Result<::Empty> logout(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::TunnelUpdate> updateTunnel(const rpc::CallContext& ctx, const ::TunnelUpdate& req);
  util::Result<::Empty> authTunnel(const rpc::CallContext& ctx, const ::TunnelAuthRequest& req);
  util::Result<::Empty> reloadTunnels(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> reloadNodes(const rpc::CallContext& ctx, const ::ReloadNodesRequest& req);
  util::Result<::Empty> clearLog(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> shutdown(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::SoftwareUpdate> checkUpdate(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> confirmUpdate(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> updateConfig(const rpc::CallContext& ctx, const ::ServiceConfig& req);
  util::Result<::Empty> openCwd(const rpc::CallContext& ctx, const ::Empty& req);

  // A state update carrying just the part `fill` sets.
  void broadcastPart(const std::function<void(::StateUpdate&)>& fill);
  util::Error sendState(util::Sendable<::StateUpdate>& out);
  util::Result<::TunnelUpdate> addTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> enableTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> deleteTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> editTunnel(const ::Tunnel& t);
  // Whether an unforced node reload is due; false while the last one is recent.
  bool nodeReloadDue();
  void markNodesReloaded();
  rpc::MethodTable buildMethods();

  RpcDeps d_;
  util::BroadcastList<::StateUpdate> bl_;
  std::mutex nodes_mu_;  // concurrent ReloadNodes calls read and write the time
  std::optional<std::chrono::steady_clock::time_point> lastUpdateNodes;
  const rpc::MethodTable methods_;
};

}  // namespace tunlab::service
