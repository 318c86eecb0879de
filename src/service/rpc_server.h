// The control API's handlers: every method of TunlabService on top of the
// Service, with the rules on which caller may use which method, and the
// broadcast list behind the state stream. Every transport serves the one
// method table built here.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "grpc_service.pb.h"
#include "rpc/method_table.h"
#include "service/rpc_rules.h"
#include "util/broadcast_list.h"
#include "util/error.h"

namespace tunlab::service {

class Service;

class RpcServer {
 public:
  explicit RpcServer(Service& svc);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // The 16 methods by name, for every transport.
  const rpc::MethodTable& Methods() const { return methods_; }

  // ---- streams: return when the stream fails or its list is closed ----
  util::Error StreamLog(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::Log>& out);
  util::Error StreamTunnels(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::TunnelUpdate>& out);
  util::Error StreamUpdate(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::StateUpdate>& out);
  util::Error StreamStats(const rpc::CallContext& ctx, const ::Empty& req, util::Sendable<::StatsUpdate>& out);

  // ---- unary methods ----
  util::Result<::Empty> Login(const rpc::CallContext& ctx, const ::LoginRequest& req);
  util::Result<::Empty> Logout(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::TunnelUpdate> UpdateTunnel(const rpc::CallContext& ctx, const ::TunnelUpdate& req);
  util::Result<::Empty> AuthTunnel(const rpc::CallContext& ctx, const ::TunnelAuthRequest& req);
  util::Result<::Empty> ReloadTunnels(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> ReloadNodes(const rpc::CallContext& ctx, const ::ReloadNodesRequest& req);
  util::Result<::Empty> ClearLog(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> Shutdown(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::SoftwareUpdate> CheckUpdate(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> ConfirmUpdate(const rpc::CallContext& ctx, const ::Empty& req);
  util::Result<::Empty> UpdateConfig(const rpc::CallContext& ctx, const ::ServiceConfig& req);
  util::Result<::Empty> OpenCWD(const rpc::CallContext& ctx, const ::Empty& req);

  // ---- one part of the state changed: tell the StreamUpdate clients ----
  void BroadcastUser();
  void BroadcastNodes();
  void BroadcastConfig();
  void BroadcastUpdate();
  void BroadcastNotifications();
  // The same with the part given, for callers that hold the lock guarding it.
  void BroadcastUser(const ::User& user);
  void BroadcastNodes(const ::NodeList& nodes);
  void BroadcastNotifications(const ::NotificationList& notifications);
  // The state list itself; the main loop sends its keep-alives here.
  util::BroadcastList<::StateUpdate>& Broadcasts() { return bl_; }

 private:
  util::Error sendState(util::Sendable<::StateUpdate>& out);
  util::Error checkCaller(std::string_view method, const rpc::CallContext& ctx) const;
  util::Result<::TunnelUpdate> addTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> enableTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> deleteTunnel(const ::Tunnel& t);
  util::Result<::TunnelUpdate> editTunnel(const ::Tunnel& t);
  // Whether an unforced node reload is due; false while the last one is recent.
  bool nodeReloadDue();
  void markNodesReloaded();
  rpc::MethodTable buildMethods();

  Service& svc_;
  util::BroadcastList<::StateUpdate> bl_;
  std::mutex nodes_mu_;  // concurrent ReloadNodes calls read and write the time
  std::optional<std::chrono::steady_clock::time_point> lastUpdateNodes;
  const rpc::MethodTable methods_;
};

}  // namespace tunlab::service
