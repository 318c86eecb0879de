// The method table as a gRPC service of raw byte-buffer methods, and the
// accept loop that feeds it connections from the Unix socket.
#include "rpc/grpc_server.h"

#include <fcntl.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/method_handler.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "log/logger.h"
#include "metrics/counters.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace tunlab::rpc {

namespace {

using google::protobuf::Message;
using Serializer = grpc::SerializationTraits<Message>;

CallContext UnixCaller() {
  CallContext ctx;
  ctx.peer_network = kPeerUnix;
  return ctx;
}

util::Result<MessagePtr> Decode(const Message& prototype, grpc::ByteBuffer& bytes) {
  MessagePtr msg(prototype.New());
  grpc::Status st = Serializer::Deserialize(&bytes, msg.get());
  if (!st.ok()) return util::Error::WithPayload(st.error_message(), StatusCode{kCodeInternal});
  return msg;
}

grpc::Status Encode(const Message& msg, grpc::ByteBuffer* out) {
  bool own = false;
  return Serializer::Serialize(msg, out, &own);
}

}  // namespace

grpc::Status ToGrpcStatus(const util::Error& err) {
  if (!err) return grpc::Status::OK;
  const auto* code = err.As<StatusCode>();
  const int value = code ? code->code : kCodeUnknown;
  // Error texts may quote what the API or frpc sent; clients decode them as UTF-8.
  return grpc::Status(static_cast<grpc::StatusCode>(value), util::ToValidUtf8(err.Text()));
}

// One thread that cancels the calls whose stream write has waited past the
// limit; TryCancel makes the blocked Write return false.
class GrpcServer::WriteDeadlines {
 public:
  explicit WriteDeadlines(std::chrono::milliseconds limit)
      : limit_(limit), thread_([this](std::stop_token st) { run(st); }) {}

  // Watches one Write; Disarm tells whether the limit cancelled it.
  std::uint64_t Arm(grpc::ServerContext* ctx) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = ++next_;
    const Clock::time_point deadline = Clock::now() + limit_;
    armed_.emplace(id, Entry{deadline, ctx, false});
    // Deadlines only grow, so the thread needs waking only from an idle wait.
    if (deadline < waiting_until_) {
      armed_changed_ = true;
      cv_.notify_all();
    }
    return id;
  }
  bool Disarm(std::uint64_t id) {
    std::lock_guard lk(mu_);
    const auto it = armed_.find(id);
    const bool fired = it->second.fired;
    armed_.erase(it);
    return fired;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point deadline;
    grpc::ServerContext* ctx;
    bool fired;
  };

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, e] : armed_) {
        if (e.fired) continue;
        if (e.deadline <= Clock::now()) {
          e.ctx->TryCancel();
          e.fired = true;
        } else {
          next = std::min(next, e.deadline);
        }
      }
      const auto woken = [&] { return armed_changed_; };
      waiting_until_ = next;
      if (next == Clock::time_point::max()) {
        cv_.wait(lk, st, woken);
      } else {
        cv_.wait_until(lk, st, next, woken);
      }
      armed_changed_ = false;
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_ = 0;
  bool armed_changed_ = false;
  Clock::time_point waiting_until_ = Clock::time_point::max();
  std::jthread thread_;  // last: started once the rest exists
};

namespace {

// A server stream as the handlers see it; each write is bounded.
class WriterSink final : public MessageSink {
 public:
  WriterSink(grpc::ServerContext* ctx, grpc::ServerWriter<grpc::ByteBuffer>* writer,
             GrpcServer::WriteDeadlines& deadlines)
      : ctx_(ctx), writer_(writer), deadlines_(deadlines) {}

  util::Error Send(const Message& message) override {
    grpc::ByteBuffer bytes;
    if (grpc::Status st = Encode(message, &bytes); !st.ok()) return util::Error::New(st.error_message());
    const std::uint64_t watch = deadlines_.Arm(ctx_);
    const bool written = writer_->Write(bytes);
    if (deadlines_.Disarm(watch)) {
      log::LoggerSourced("Service").Warn("客户端长时间未接收数据, 已断开连接 (gRPC {})", ctx_->peer());
      metrics::CountSlowClientDropped(metrics::Transport::kGrpc);
      return util::Error::New("client stopped reading");
    }
    if (written) return {};
    return util::Error::New(ctx_->IsCancelled() ? "stream cancelled by the client" : "stream closed");
  }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<grpc::ByteBuffer>* writer_;
  GrpcServer::WriteDeadlines& deadlines_;
};

}  // namespace

// Registers "/<service>/<method>" for every row of one service; gRPC keeps
// the paths' pointers. One instance per service, so that reflection lists
// each of them.
class GrpcServer::TableService final : public grpc::Service {
 public:
  TableService(const MethodTable& table, const std::string& service, WriteDeadlines& deadlines)
      : table_(table), deadlines_(deadlines) {
    for (const Method& m : table.Methods()) {
      if (m.service == service) add(m);
    }
  }

 private:
  using Buffer = grpc::ByteBuffer;

  void add(const Method& m) {
    const char* path = paths_.emplace_back("/" + m.service + "/" + m.name).c_str();
    if (m.Streams()) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          path, grpc::internal::RpcMethod::SERVER_STREAMING,
          new grpc::internal::ServerStreamingHandler<TableService, Buffer, Buffer>(
              [&m](TableService* self, grpc::ServerContext* ctx, const Buffer* req, grpc::ServerWriter<Buffer>* w) {
                return self->stream(m, ctx, *req, w);
              },
              this)));
      return;
    }
    AddMethod(new grpc::internal::RpcServiceMethod(path, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new grpc::internal::RpcMethodHandler<TableService, Buffer, Buffer>(
                                                       [&m](TableService* self, grpc::ServerContext*, const Buffer* req,
                                                            Buffer* resp) { return self->unary(m, *req, resp); },
                                                       this)));
  }

  grpc::Status unary(const Method& m, Buffer req, Buffer* resp) {
    util::Result<MessagePtr> msg = Decode(*m.request_prototype, req);
    if (!msg) return ToGrpcStatus(msg.Err());
    util::Result<MessagePtr> got = table_.CallUnary(m, UnixCaller(), **msg);
    if (!got) return ToGrpcStatus(got.Err());
    // A handler without an answer still owes the client an empty message.
    if (!*got) return grpc::Status::OK;
    return Encode(**got, resp);
  }

  grpc::Status stream(const Method& m, grpc::ServerContext* ctx, Buffer req, grpc::ServerWriter<Buffer>* w) {
    util::Result<MessagePtr> msg = Decode(*m.request_prototype, req);
    if (!msg) return ToGrpcStatus(msg.Err());
    WriterSink sink(ctx, w, deadlines_);
    // gRPC shows no connections; a client that follows a stream is one.
    const metrics::ControlClient client(metrics::Transport::kGrpc);
    return ToGrpcStatus(table_.CallStream(m, UnixCaller(), **msg, sink));
  }

  const MethodTable& table_;
  WriteDeadlines& deadlines_;
  std::deque<std::string> paths_;  // stable addresses
};

GrpcServer::GrpcServer(const MethodTable& methods, FailureFn on_failure, std::chrono::milliseconds write_limit)
    : methods_(methods),
      on_failure_(std::move(on_failure)),
      deadlines_(std::make_unique<WriteDeadlines>(write_limit)) {}

GrpcServer::~GrpcServer() { Stop(); }

util::Error GrpcServer::Start(const std::string& path) {
  auto listener = util::CreateUnixPipe(path);
  if (!listener) return listener.Err();
  listener_ = std::move(*listener);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  for (const std::string& name : methods_.Services()) {
    builder.RegisterService(services_.emplace_back(std::make_unique<TableService>(methods_, name, *deadlines_)).get());
  }
  server_ = builder.BuildAndStart();
  accept_task_ = std::jthread([this] { acceptLoop(); });
  return {};
}

void GrpcServer::acceptLoop() {
  for (;;) {
    auto fd = listener_->Accept();
    if (!fd) {
      if (!stopping_ && on_failure_) on_failure_(fd.Err());
      return;
    }
    // gRPC's event engine drives the connection and expects a non-blocking socket.
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server_.get(), *fd);
  }
}

void GrpcServer::Stop() {
  if (!server_ || stopping_.exchange(true)) return;
  listener_->Shutdown();
  if (accept_task_.joinable()) accept_task_.join();
  (void)listener_->Close();
  // Unary calls in flight, a Shutdown call's own answer among them, get a
  // moment to be answered.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

}  // namespace tunlab::rpc
