// The control API on the local gRPC socket: the generated TunlabService
// interface, each method forwarded to the shared method table. Every call on
// this server comes from a caller of kind "unix".
#pragma once

#include <grpcpp/grpcpp.h>

#include "grpc_service.grpc.pb.h"
#include "rpc/method_table.h"
#include "util/error.h"

namespace tunlab::service {

// The status a gRPC client sees for a handler's error: the code carried by
// an rpc::StatusCode payload, otherwise UNKNOWN, with the error's text.
grpc::Status ToGrpcStatus(const util::Error& err);

class GrpcService final : public ::TunlabService::Service {
 public:
  // `methods` must outlive the server that serves this service.
  explicit GrpcService(const rpc::MethodTable& methods) : methods_(methods) {}

  // ---- TunlabService::Service ----
  grpc::Status StreamLog(grpc::ServerContext* ctx, const ::Empty* req, grpc::ServerWriter<::Log>* w) override;
  grpc::Status StreamTunnels(grpc::ServerContext* ctx, const ::Empty* req,
                             grpc::ServerWriter<::TunnelUpdate>* w) override;
  grpc::Status StreamUpdate(grpc::ServerContext* ctx, const ::Empty* req,
                            grpc::ServerWriter<::StateUpdate>* w) override;
  grpc::Status StreamStats(grpc::ServerContext* ctx, const ::Empty* req,
                           grpc::ServerWriter<::StatsUpdate>* w) override;
  grpc::Status Login(grpc::ServerContext* ctx, const ::LoginRequest* req, ::Empty* resp) override;
  grpc::Status Logout(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;
  grpc::Status UpdateTunnel(grpc::ServerContext* ctx, const ::TunnelUpdate* req, ::TunnelUpdate* resp) override;
  grpc::Status AuthTunnel(grpc::ServerContext* ctx, const ::TunnelAuthRequest* req, ::Empty* resp) override;
  grpc::Status ReloadTunnels(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;
  grpc::Status ReloadNodes(grpc::ServerContext* ctx, const ::ReloadNodesRequest* req, ::Empty* resp) override;
  grpc::Status ClearLog(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;
  grpc::Status Shutdown(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;
  grpc::Status CheckUpdate(grpc::ServerContext* ctx, const ::Empty* req, ::SoftwareUpdate* resp) override;
  grpc::Status ConfirmUpdate(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;
  grpc::Status UpdateConfig(grpc::ServerContext* ctx, const ::ServiceConfig* req, ::Empty* resp) override;
  grpc::Status OpenCWD(grpc::ServerContext* ctx, const ::Empty* req, ::Empty* resp) override;

 private:
  grpc::Status unary(const char* method, const google::protobuf::Message& req, google::protobuf::Message* resp);
  template <class T>
  grpc::Status stream(const char* method, grpc::ServerContext* ctx, const ::Empty& req, grpc::ServerWriter<T>* w);

  const rpc::MethodTable& methods_;
};

}  // namespace tunlab::service
