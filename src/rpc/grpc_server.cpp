// The method table as a gRPC service of raw byte-buffer methods, and the
// accept loop that feeds it connections from the Unix socket.
#include "rpc/grpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/method_handler.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "log/logger.h"
#include "metrics/counters.h"
#include "rpc/grpc_engine.h"
#include "util/done.h"
#include "util/fd.h"
#include "util/helpers.h"
#include "util/thread_start.h"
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

// The server's one thread of its own: it accepts the socket's connections
// and makes every timed check of the calls, since none of them needs more
// than a moment now and then. A stream write that has waited past the
// limit is cancelled (TryCancel makes the blocked Write return false), and
// open streams are asked a few times a second whether their call was
// cancelled: gRPC's synchronous API tells a handler that its client has
// gone only when it next writes, and a quiet stream may wait minutes for its
// next message, holding its thread.
class GrpcServer::Upkeep {
 public:
  static constexpr std::chrono::milliseconds kCancelPollPeriod{200};
  using AcceptFn = std::function<void(int fd)>;

  // One open stream, registered for its lifetime; its signal is closed once
  // its call is found cancelled (by the client, or by its connection closing).
  class Stream {
   public:
    Stream(Upkeep& upkeep, grpc::ServerContext* ctx) : upkeep_(upkeep), ctx_(ctx) { upkeep_.addStream(this); }
    ~Stream() { upkeep_.removeStream(this); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const util::Done& Cancelled() const { return cancelled_; }

   private:
    friend class Upkeep;
    Upkeep& upkeep_;
    grpc::ServerContext* const ctx_;
    util::Done cancelled_;
  };

  explicit Upkeep(std::chrono::milliseconds write_limit)
      : write_limit_(write_limit), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) std::abort();  // only without descriptors or memory, before the daemon serves
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Upkeep() {
    thread_.request_stop();
    wake();
  }
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // Accepts from `listener` (made non-blocking here) until StopListening or
  // an accept fails; `on_error` hears of the failure.
  void Listen(util::UnixListener& listener, AcceptFn on_accept, FailureFn on_error) {
    ::fcntl(listener.Fd(), F_SETFL, ::fcntl(listener.Fd(), F_GETFL) | O_NONBLOCK);
    {
      std::lock_guard lk(mu_);
      listener_ = &listener;
      on_accept_ = std::move(on_accept);
      on_error_ = std::move(on_error);
    }
    wake();
  }
  // Once it returns the listener is not touched again.
  void StopListening() {
    std::unique_lock lk(mu_);
    listener_ = nullptr;
    wake();
    cv_.wait(lk, [&] { return !polling_listener_; });
  }

  // Watches one Write; Disarm tells whether the limit cancelled it.
  std::uint64_t Arm(grpc::ServerContext* ctx) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = ++next_;
    const Clock::time_point deadline = Clock::now() + write_limit_;
    armed_.emplace(id, Entry{deadline, ctx, false});
    // Deadlines only grow, so the thread needs waking only from a wait without one.
    if (deadline < waiting_until_) wake();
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
    // Set once the limit has cancelled the call. The entry stays in the map until Disarm reads
    // this, and later scans skip it.
    bool fired;
  };

  void addStream(Stream* s) {
    std::lock_guard lk(mu_);
    streams_.insert(s);
    if (streams_.size() == 1) {
      next_cancel_poll_ = Clock::now() + kCancelPollPeriod;
      wake();
    }
  }
  void removeStream(Stream* s) {
    std::lock_guard lk(mu_);
    streams_.erase(s);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  // Cancels the writes that are due and the streams found cancelled; the
  // time of the next check.
  Clock::time_point checkCalls(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, e] : armed_) {
      if (e.fired) continue;
      if (e.deadline <= now) {
        e.ctx->TryCancel();
        e.fired = true;
      } else {
        next = std::min(next, e.deadline);
      }
    }
    if (streams_.empty()) return next;
    if (next_cancel_poll_ <= now) {
      // A stream is removed under mu_ before its context ends, so every one here is alive.
      for (Stream* s : streams_) {
        if (!s->cancelled_.IsClosed() && s->ctx_->IsCancelled()) s->cancelled_.Close();
      }
      next_cancel_poll_ = now + kCancelPollPeriod;
    }
    return std::min(next, next_cancel_poll_);
  }

  void run(std::stop_token st) {
    util::NameThisThread("grpc-upkeep");
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      waiting_until_ = checkCalls(Clock::now());
      util::UnixListener* listener = listener_;
      polling_listener_ = listener != nullptr;
      lk.unlock();
      pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {listener ? listener->Fd() : -1, POLLIN, 0}};
      (void)::poll(fds, listener ? 2 : 1, timeoutMs(waiting_until_));
      std::uint64_t wakes = 0;
      if (fds[0].revents & POLLIN) (void)!::read(wake_.Get(), &wakes, sizeof wakes);
      if (listener && fds[1].revents) acceptWaiting(*listener);
      lk.lock();
      polling_listener_ = false;
      cv_.notify_all();
    }
  }

  static int timeoutMs(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }

  // Runs without mu_: handing a connection to gRPC takes a while.
  void acceptWaiting(util::UnixListener& listener) {
    for (;;) {
      const int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        on_accept_(fd);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const util::Error err = util::Errorf("accept unix {}: {}", listener.Addr(), util::ErrnoText(errno));
      {
        std::lock_guard lk(mu_);
        if (listener_ == &listener) listener_ = nullptr;
      }
      if (on_error_) on_error_(err);
      return;
    }
  }

  const std::chrono::milliseconds write_limit_;
  const util::UniqueFd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  util::UnixListener* listener_ = nullptr;
  bool polling_listener_ = false;
  AcceptFn on_accept_;
  FailureFn on_error_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_ = 0;
  Clock::time_point waiting_until_ = Clock::time_point::max();
  std::set<Stream*> streams_;
  Clock::time_point next_cancel_poll_{};
  std::jthread thread_;  // last: started once the rest exists, joined before it goes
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

// A server stream as the handlers see it; each write is bounded.
class WriterSink final : public MessageSink {
 public:
  WriterSink(grpc::ServerContext* ctx, grpc::ServerWriter<grpc::ByteBuffer>* writer, GrpcServer::Upkeep& upkeep)
      : ctx_(ctx), writer_(writer), upkeep_(upkeep) {}

  util::Error Send(const Message& message) override {
    grpc::ByteBuffer bytes;
    if (grpc::Status st = encode(message, &bytes); !st.ok()) return util::Error::New(st.error_message());
    const std::uint64_t watch = upkeep_.Arm(ctx_);
    const bool written = writer_->Write(bytes);
    if (upkeep_.Disarm(watch)) {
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
  GrpcServer::Upkeep& upkeep_;
};

}  // namespace

// Registers "/<service>/<method>" for every row of one service; gRPC keeps
// the paths' pointers. One instance per service, so that reflection lists
// each of them.
class GrpcServer::TableService final : public grpc::Service {
 public:
  TableService(const MethodTable& table, const std::string& service, Upkeep& upkeep) : table_(table), upkeep_(upkeep) {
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
    WriterSink sink(ctx, w, upkeep_);
    // gRPC shows no connections; a client that follows a stream is one.
    const metrics::ControlClient client(metrics::Transport::kGrpc);
    Upkeep::Stream call(upkeep_, ctx);
    CallContext caller = unixCaller();
    caller.cancelled = &call.Cancelled();
    return ToGrpcStatus(table_.CallStream(m, caller, **msg, sink));
  }

  const MethodTable& table_;
  Upkeep& upkeep_;
  std::deque<std::string> paths_;  // stable addresses
};

GrpcServer::GrpcServer(const MethodTable& methods, FailureFn on_failure, std::chrono::milliseconds write_limit)
    : methods_(methods),
      on_failure_(std::move(on_failure)),
      upkeep_(std::make_unique<Upkeep>(write_limit)),
      connections_(std::make_unique<Connections>()) {}

// Stopping first joins the accept thread and drains the server while the members they use still
// exist.
GrpcServer::~GrpcServer() { Stop(); }

util::Error GrpcServer::Start(const std::string& path) {
  GrpcEngine::Install();
  keepGrpcLibrary();
  auto listener = util::CreateUnixPipe(path);
  if (!listener) return listener.Err();
  listener_ = std::move(*listener);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
  for (const std::string& name : methods_.Services()) {
    builder.RegisterService(services_.emplace_back(std::make_unique<TableService>(methods_, name, *upkeep_)).get());
  }
  server_ = builder.BuildAndStart();
  // gRPC's event engine drives each connection; it is accepted non-blocking, as it expects.
  upkeep_->Listen(
      *listener_,
      [this](int fd) {
        connections_->Add(fd);
        grpc::AddInsecureChannelFromFd(server_.get(), fd);
      },
      [this](const util::Error& err) {
        if (!stopping_ && on_failure_) on_failure_(err);
      });
  return {};
}

void GrpcServer::Stop() {
  if (!server_ || stopping_.exchange(true)) return;
  listener_->Shutdown();
  upkeep_->StopListening();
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
