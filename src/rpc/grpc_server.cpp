// The method table as a gRPC service of raw byte-buffer methods, and the
// accept loop that feeds it connections from the Unix socket.
#include "rpc/grpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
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
#include <set>
#include <vector>

#include "log/logger.h"
#include "metrics/counters.h"
#include "util/done.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace tunlab::rpc {

namespace {

using google::protobuf::Message;
using Serializer = grpc::SerializationTraits<Message>;

CallContext unixCaller() {
  CallContext ctx;
  ctx.peer_network = kPeerUnix;
  return ctx;
}

util::Result<MessagePtr> decode(const Message& prototype, grpc::ByteBuffer& bytes) {
  MessagePtr msg(prototype.New());
  grpc::Status st = Serializer::Deserialize(&bytes, msg.get());
  if (!st.ok()) return util::Error::WithPayload(st.error_message(), StatusCode{kCodeInternal});
  return msg;
}

grpc::Status encode(const Message& msg, grpc::ByteBuffer* out) {
  bool own = false;
  return Serializer::Serialize(msg, out, &own);
}

// The last gRPC object to go shuts the library down, and that joins its
// executor threads. One of them may be in the poll that covers a socket
// write which found the peer's buffer full (a client that reads slowly): that
// poll has a fixed limit of 10 s and nothing ends it early, so the stop
// would wait for it and run into the stop watchdog. The library is kept for
// the life of the process instead; its threads end with it. The shutdown
// would also wait for every timer thread the library counted, and it counts
// one whose start the system refused (under a pids limit) as running for ever.
void keepGrpcLibrary() {
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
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

// Our own duplicate of every accepted socket. gRPC's shutdown cancels the
// calls but waits for their pending writes, and a write to a client that
// does not read its socket never completes: the stop shuts the sockets down
// once its grace has passed, which fails those writes. The duplicates keep
// the descriptor numbers ours, so no number that gRPC has closed and the
// process reused is touched; a socket that gRPC has shut down itself (the
// connection ended) reads as hung up and its duplicate is closed.
class GrpcServer::Connections {
 public:
  ~Connections() {
    for (int fd : fds_) ::close(fd);
  }

  void Add(int fd) {
    std::lock_guard lk(mu_);
    std::erase_if(fds_, [](int mine) {
      pollfd p{mine, 0, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
      ::close(mine);
      return true;
    });
    if (const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); mine >= 0) fds_.push_back(mine);
  }

  void ShutdownAll() {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

namespace {

// gRPC's synchronous API tells a handler that its client has gone only when
// it next writes, and a quiet stream may wait minutes for its next message,
// holding its thread. This task asks every open stream a few times a second
// whether its call was cancelled (by the client, or by its connection
// closing) and then closes the call's signal, which the handler's waits watch.
class CancelNotices {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{200};

  // One open stream, registered for its lifetime.
  class Call {
   public:
    Call(CancelNotices& notices, grpc::ServerContext* ctx) : notices_(notices), ctx_(ctx) { notices_.add(this); }
    ~Call() { notices_.remove(this); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const util::Done& Cancelled() const { return cancelled_; }

   private:
    friend class CancelNotices;
    CancelNotices& notices_;
    grpc::ServerContext* const ctx_;
    util::Done cancelled_;
  };

  CancelNotices() : thread_([this](std::stop_token st) { run(st); }) {}

 private:
  void add(Call* call) {
    std::lock_guard lk(mu_);
    calls_.insert(call);
    if (calls_.size() == 1) cv_.notify_all();
  }
  void remove(Call* call) {
    std::lock_guard lk(mu_);
    calls_.erase(call);
  }

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (calls_.empty()) {
        cv_.wait(lk, st, [&] { return !calls_.empty(); });
        continue;
      }
      // Nothing wakes this wait but the stop: it is the period of the poll.
      cv_.wait_for(lk, st, kPollPeriod, [] { return false; });
      if (st.stop_requested()) return;
      // A call is removed under mu_ before its context ends, so every one here is alive.
      for (Call* call : calls_) {
        if (!call->cancelled_.IsClosed() && call->ctx_->IsCancelled()) call->cancelled_.Close();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<Call*> calls_;
  std::jthread thread_;  // last: started once the rest exists
};

// A server stream as the handlers see it; each write is bounded.
class WriterSink final : public MessageSink {
 public:
  WriterSink(grpc::ServerContext* ctx, grpc::ServerWriter<grpc::ByteBuffer>* writer,
             GrpcServer::WriteDeadlines& deadlines)
      : ctx_(ctx), writer_(writer), deadlines_(deadlines) {}

  util::Error Send(const Message& message) override {
    grpc::ByteBuffer bytes;
    if (grpc::Status st = encode(message, &bytes); !st.ok()) return util::Error::New(st.error_message());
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
    util::Result<MessagePtr> msg = decode(*m.request_prototype, req);
    if (!msg) return ToGrpcStatus(msg.Err());
    util::Result<MessagePtr> got = table_.CallUnary(m, unixCaller(), **msg);
    if (!got) return ToGrpcStatus(got.Err());
    // A handler without an answer still owes the client an empty message.
    if (!*got) return grpc::Status::OK;
    return encode(**got, resp);
  }

  grpc::Status stream(const Method& m, grpc::ServerContext* ctx, Buffer req, grpc::ServerWriter<Buffer>* w) {
    util::Result<MessagePtr> msg = decode(*m.request_prototype, req);
    if (!msg) return ToGrpcStatus(msg.Err());
    WriterSink sink(ctx, w, deadlines_);
    // gRPC shows no connections; a client that follows a stream is one.
    const metrics::ControlClient client(metrics::Transport::kGrpc);
    CancelNotices::Call call(cancels_, ctx);
    CallContext caller = unixCaller();
    caller.cancelled = &call.Cancelled();
    return ToGrpcStatus(table_.CallStream(m, caller, **msg, sink));
  }

  const MethodTable& table_;
  WriteDeadlines& deadlines_;
  CancelNotices cancels_;
  std::deque<std::string> paths_;  // stable addresses
};

GrpcServer::GrpcServer(const MethodTable& methods, FailureFn on_failure, std::chrono::milliseconds write_limit)
    : methods_(methods),
      on_failure_(std::move(on_failure)),
      deadlines_(std::make_unique<WriteDeadlines>(write_limit)),
      connections_(std::make_unique<Connections>()) {}

GrpcServer::~GrpcServer() { Stop(); }

util::Error GrpcServer::Start(const std::string& path) {
  keepGrpcLibrary();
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
    connections_->Add(*fd);
    grpc::AddInsecureChannelFromFd(server_.get(), *fd);
  }
}

void GrpcServer::Stop() {
  if (!server_ || stopping_.exchange(true)) return;
  listener_->Shutdown();
  if (accept_task_.joinable()) accept_task_.join();
  (void)listener_->Close();
  // Unary calls in flight, a Shutdown call's own answer among them, get a
  // moment to be answered; then the sockets are cut off.
  util::Done shut;
  std::jthread cutter([&] {
    if (!shut.WaitFor(kStopGrace + kStopGrace / 2)) connections_->ShutdownAll();
  });
  server_->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  server_->Wait();
  shut.Close();
}

}  // namespace tunlab::rpc
