// Forwarding from the generated gRPC interface to the method table.
#include "service/grpc_service.h"

#include <string>

namespace tunlab::service {

namespace {

// Builds a fresh context for each call and sets only the network kind; the other fields keep their
// defaults.
rpc::CallContext UnixCaller() {
  rpc::CallContext ctx;
  ctx.peer_network = rpc::kPeerUnix;
  return ctx;
}

// Answers a call whose name has no entry in the table, for example "method Login not implemented".
grpc::Status MissingMethod(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented");
}

// A server stream as the handlers see it.
template <class T>
class WriterSink final : public rpc::MessageSink {
 public:
  // Keeps plain pointers to gRPC's objects, which live only as long as the call, so a sink must
  // not outlive the handler it is given to.
  WriterSink(grpc::ServerContext* ctx, grpc::ServerWriter<T>* writer) : ctx_(ctx), writer_(writer) {}

  util::Error Send(const google::protobuf::Message& message) override {
    // Handlers send through the base type, so the real type is checked here: anything but a T
    // gives null and is refused without being written.
    const T* typed = google::protobuf::DynamicCastToGenerated<T>(&message);
    if (!typed) return util::Errorf("unexpected stream message {}", message.GetTypeName());
    if (writer_->Write(*typed)) return {};
    // Write returned false, so the stream takes no more messages and the handler should end. The
    // cancel check only chooses the text.
    return util::Error::New(ctx_->IsCancelled() ? "stream cancelled by the client" : "stream closed");
  }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<T>* writer_;
};

}  // namespace

grpc::Status ToGrpcStatus(const util::Error& err) {
  if (!err) return grpc::Status::OK;
  const auto* code = err.As<rpc::StatusCode>();
  // The number is cast straight to a gRPC code, so rpc::StatusCode must use gRPC's numbering, such
  // as 16 for UNAUTHENTICATED.
  const int value = code ? code->code : rpc::kCodeUnknown;
  return grpc::Status(static_cast<grpc::StatusCode>(value), err.Text());
}

// Finds the handler by name, runs it on the calling thread and copies its answer into resp, which
// gRPC sends once this returns.
grpc::Status GrpcService::unary(const char* method, const google::protobuf::Message& req,
                                google::protobuf::Message* resp) {
  const auto it = methods_.unary.find(method);
  if (it == methods_.unary.end()) return MissingMethod(method);
  util::Result<rpc::MessagePtr> got = it->second.handler(UnixCaller(), req);
  if (!got) return ToGrpcStatus(got.Err());
  // A handler may succeed without a message, which leaves resp empty. Otherwise its message must
  // have resp's type, as CopyFrom does not convert between types.
  if (*got) resp->CopyFrom(**got);
  return grpc::Status::OK;
}

// Runs the handler for the whole life of the stream; its return ends the stream with the resulting
// status. T follows from the writer and fixes the one message type the sink accepts.
template <class T>
grpc::Status GrpcService::stream(const char* method, grpc::ServerContext* ctx, const ::Empty& req,
                                 grpc::ServerWriter<T>* w) {
  const auto it = methods_.streams.find(method);
  if (it == methods_.streams.end()) return MissingMethod(method);
  WriterSink<T> sink(ctx, w);
  return ToGrpcStatus(it->second.handler(UnixCaller(), req, sink));
}

// The name must match the table's key exactly: a misspelt one still compiles and fails only when
// called, with UNIMPLEMENTED.
grpc::Status GrpcService::StreamLog(grpc::ServerContext* ctx, const ::Empty* req, grpc::ServerWriter<::Log>* w) {
  return stream("StreamLog", ctx, *req, w);
}
grpc::Status GrpcService::StreamTunnels(grpc::ServerContext* ctx, const ::Empty* req,
                                        grpc::ServerWriter<::TunnelUpdate>* w) {
  return stream("StreamTunnels", ctx, *req, w);
}
grpc::Status GrpcService::StreamUpdate(grpc::ServerContext* ctx, const ::Empty* req,
                                       grpc::ServerWriter<::StateUpdate>* w) {
  return stream("StreamUpdate", ctx, *req, w);
}
grpc::Status GrpcService::StreamStats(grpc::ServerContext* ctx, const ::Empty* req,
                                      grpc::ServerWriter<::StatsUpdate>* w) {
  return stream("StreamStats", ctx, *req, w);
}

// The unary methods leave the server context unused, so their handlers cannot see that a client
// has cancelled.
grpc::Status GrpcService::Login(grpc::ServerContext*, const ::LoginRequest* req, ::Empty* resp) {
  return unary("Login", *req, resp);
}
grpc::Status GrpcService::Logout(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("Logout", *req, resp);
}
// This and CheckUpdate are the unary methods that answer with data; the others return Empty.
grpc::Status GrpcService::UpdateTunnel(grpc::ServerContext*, const ::TunnelUpdate* req, ::TunnelUpdate* resp) {
  return unary("UpdateTunnel", *req, resp);
}
grpc::Status GrpcService::AuthTunnel(grpc::ServerContext*, const ::TunnelAuthRequest* req, ::Empty* resp) {
  return unary("AuthTunnel", *req, resp);
}
grpc::Status GrpcService::ReloadTunnels(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("ReloadTunnels", *req, resp);
}
grpc::Status GrpcService::ReloadNodes(grpc::ServerContext*, const ::ReloadNodesRequest* req, ::Empty* resp) {
  return unary("ReloadNodes", *req, resp);
}
grpc::Status GrpcService::ClearLog(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("ClearLog", *req, resp);
}
// The reply leaves only after the handler returns, so the handler must not wait for this server to
// finish its calls.
grpc::Status GrpcService::Shutdown(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("Shutdown", *req, resp);
}
grpc::Status GrpcService::CheckUpdate(grpc::ServerContext*, const ::Empty* req, ::SoftwareUpdate* resp) {
  return unary("CheckUpdate", *req, resp);
}
grpc::Status GrpcService::ConfirmUpdate(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("ConfirmUpdate", *req, resp);
}
// The request belongs to gRPC and lasts only for the call, so a handler must copy what it keeps.
grpc::Status GrpcService::UpdateConfig(grpc::ServerContext*, const ::ServiceConfig* req, ::Empty* resp) {
  return unary("UpdateConfig", *req, resp);
}
grpc::Status GrpcService::OpenCWD(grpc::ServerContext*, const ::Empty* req, ::Empty* resp) {
  return unary("OpenCWD", *req, resp);
}

}  // namespace tunlab::service
