// Mux framing, dispatch to the method table and the per-connection tasks.
#include "rpc/orvex_rpc_server.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <utility>

#include "log/logger.h"
#include "metrics/counters.h"
#include "transport.pb.h"
#include "util/done.h"
#include "util/utf8.h"

namespace tunlab::rpc {

namespace {

using google::protobuf::Message;

constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// The C++ decoder says only whether it succeeded.
constexpr std::string_view kDecodeError = "cannot parse invalid wire-format data";

util::Error statusError(int code, std::string text) {
  return util::Error::WithPayload(std::move(text), StatusCode{code});
}

// What a frame declares before it is decoded: its call number, as far as the
// bytes could be read (the number a reply to a frame that does not decode can
// carry), the largest payload length among its payload fields, and the
// service and method it names (views into the bytes; the last of each wins,
// as in decoding).
struct FrameHead {
  std::uint32_t id = 0;
  std::uint64_t payload_size = 0;
  std::string_view service;
  std::string_view method;
};

FrameHead readHead(const std::string& bytes) {
  using WireFormat = google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  FrameHead head;
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return head;
    const int number = WireFormat::GetTagFieldNumber(tag);
    const auto type = WireFormat::GetTagWireType(tag);
    if (number == ::Mux::kIdFieldNumber && type == WireFormat::WIRETYPE_VARINT) {
      std::uint64_t value = 0;
      if (!in.ReadVarint64(&value)) return head;
      head.id = static_cast<std::uint32_t>(value);
    } else if (number == ::Mux::kPayloadFieldNumber && type == WireFormat::WIRETYPE_LENGTH_DELIMITED) {
      // The declared length counts even when fewer bytes follow.
      std::uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return head;
      head.payload_size = std::max<std::uint64_t>(head.payload_size, length);
      if (!in.Skip(static_cast<int>(std::min<std::uint32_t>(length, INT32_MAX)))) return head;
    } else if ((number == ::Mux::kServiceCodeFieldNumber || number == ::Mux::kMethodMessageFieldNumber) &&
               type == WireFormat::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return head;
      const auto at = static_cast<std::size_t>(in.CurrentPosition());
      if (length > bytes.size() - at) return head;
      (number == ::Mux::kServiceCodeFieldNumber ? head.service : head.method) =
          std::string_view(bytes).substr(at, length);
      if (!in.Skip(static_cast<int>(length))) return head;
    } else if (!WireFormat::SkipField(&in, tag)) {
      return head;
    }
  }
}

std::uint32_t readableId(const std::string& bytes) { return readHead(bytes).id; }

::Mux frame(int ctl, std::uint32_t id, std::string code, std::string payload = {}, std::string message = {}) {
  ::Mux frame;
  // 6 (Data + Close) is no value of the enum; proto3 enums are open.
  frame.set_ctl(static_cast<::Mux_Control>(ctl));
  frame.set_id(id);
  frame.set_payload(std::move(payload));
  frame.set_service_code(std::move(code));
  // An error text may quote outside bytes; the peer's decoder wants UTF-8.
  frame.set_method_message(util::IsValidUtf8(message) ? std::move(message) : util::ToValidUtf8(message));
  return frame;
}

util::Result<std::string> encode(const Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    return statusError(kCodeInternal,
                       fmt::format("failed to marshal response: cannot encode {}", message.GetTypeName()));
  }
  return out;
}

}  // namespace

std::string StatusCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) return std::string(kCodeNames[code]);
  return fmt::format("Code({})", code);
}

// One taken connection: its peer, its call context and the lock that keeps
// the frames of concurrent calls whole.
struct OrvexRpcServer::Conn {
  Conn(OrvexRpcAddr a, std::shared_ptr<MessageConnection> c)
      : addr(std::move(a)), io(std::move(c)), pushes(io->Pushes()) {
    ctx.peer_network = addr.Network();
    ctx.cancelled = &gone;
  }

  util::Error Write(const ::Mux& frame) {
    std::string bytes;
    if (!frame.SerializeToString(&bytes)) return statusError(kCodeInternal, "failed to marshal mux");
    if (pushes) return io->Write(bytes);  // the connection keeps its frames whole
    std::lock_guard lk(write_mu);
    return io->Write(bytes);
  }

  OrvexRpcAddr addr;
  const metrics::ControlClient client{addr.Network() == kPeerRemoteMgmt ? metrics::Transport::kRemote
                                                                        : metrics::Transport::kWebUi};
  std::shared_ptr<MessageConnection> io;
  const bool pushes;
  // Closed when the peer has gone or the server stops.
  util::Done gone;
  int calls = 0;  // running calls, under the server's mu_
  CallContext ctx;
  std::mutex write_mu;
};

// One received frame and, for a stream, the sink its handler writes to.
class OrvexRpcServer::Call final : public MessageSink {
 public:
  Call(const OrvexRpcServer& rs, std::shared_ptr<Conn> conn) : rs_(rs), conn_(std::move(conn)) {}

  // Takes the frame's bytes: they are let go of once decoded, so a call that
  // runs for long keeps only its decoded request.
  void Handle(std::string bytes) {
    const util::Error err = handleInternal(std::move(bytes));
    if (!err || mux_.id() == 0) return;
    const auto* code = err.As<StatusCode>();
    // A failed write here has nobody left to tell.
    (void)conn_->Write(
        frame(::Mux_Control_Close, mux_.id(), StatusCodeName(code ? code->code : kCodeUnknown), {}, err.Text()));
  }

  // MessageSink
  util::Error Send(const Message& message) override {
    util::Result<std::string> payload = encode(message);
    if (!payload) return payload.Err();
    return conn_->Write(frame(::Mux_Control_Data, mux_.id(), "OK", std::move(*payload)));
  }

 private:
  util::Error handleInternal(std::string bytes) {
    if (const FrameHead head = readHead(bytes); head.payload_size > kMaxRequestSize) {
      mux_.set_id(head.id);
      return statusError(kCodeResourceExhausted, fmt::format("received message larger than max ({} vs. {})",
                                                             head.payload_size, kMaxRequestSize));
    }
    const bool decoded = mux_.ParseFromString(bytes);
    if (!decoded) {
      mux_.Clear();
      mux_.set_id(readableId(bytes));
    }
    std::string().swap(bytes);
    if (!decoded) return statusError(kCodeInvalidArgument, fmt::format("failed to unmarshal mux: {}", kDecodeError));
    if (mux_.ctl() != ::Mux_Control_New) return statusError(kCodeInvalidArgument, "invalid mux ctl");
    if (!rs_.methods_.Serves(mux_.service_code())) {
      return statusError(kCodeInvalidArgument, fmt::format("unknown service {}", mux_.service_code()));
    }
    const Method* method = rs_.methods_.Find(mux_.service_code(), mux_.method_message());
    if (!method) return statusError(kCodeUnimplemented, fmt::format("unknown method {}", mux_.method_message()));
    util::Result<MessagePtr> req = recvMsg(method->request_prototype);
    if (!req) return req.Err();
    return method->Streams() ? callStream(*method, **req) : callUnary(*method, **req);
  }

  util::Error callUnary(const Method& method, const Message& req) {
    util::Result<MessagePtr> resp = rs_.methods_.CallUnary(method, conn_->ctx, req);
    if (!resp) return resp.Err();
    if (!*resp) return closeOk();
    util::Result<std::string> payload = encode(**resp);
    if (!payload) return payload.Err();
    return conn_->Write(frame(::Mux_Control_Data | ::Mux_Control_Close, mux_.id(), "OK", std::move(*payload)));
  }

  util::Error callStream(const Method& method, const Message& req) {
    if (util::Error err = rs_.methods_.CallStream(method, conn_->ctx, req, *this)) return err;
    return closeOk();
  }

  // Decoded once; the payload goes, and so do the fields no handler reads,
  // which would otherwise keep a copy of whatever the client padded it with.
  util::Result<MessagePtr> recvMsg(const Message* prototype) {
    MessagePtr req(prototype->New());
    const bool decoded = req->ParseFromString(mux_.payload());
    std::string().swap(*mux_.mutable_payload());
    if (!decoded) return statusError(kCodeInternal, fmt::format("failed to unmarshal request: {}", kDecodeError));
    req->DiscardUnknownFields();
    return req;
  }

  util::Error closeOk() { return conn_->Write(frame(::Mux_Control_Close, mux_.id(), "OK")); }

  const OrvexRpcServer& rs_;
  std::shared_ptr<Conn> conn_;
  ::Mux mux_;
};

OrvexRpcServer::OrvexRpcServer(const MethodTable& methods) : methods_(methods) {}

OrvexRpcServer::~OrvexRpcServer() {
  Stop();
  joinAll();
}

util::Error OrvexRpcServer::Incoming(OrvexRpcAddr addr, std::shared_ptr<MessageConnection> conn) {
  if (!incoming_.Send(Offer{std::move(addr), std::move(conn)})) return util::Error::New("rpc server stopped");
  return {};
}

void OrvexRpcServer::Serve() {
  while (std::optional<Offer> offer = incoming_.Recv()) startConnection(std::move(*offer));
  joinAll();
}

void OrvexRpcServer::StopAccepting() {
  incoming_.Close();
  std::lock_guard lk(mu_);
  stopped_ = true;
}

void OrvexRpcServer::Stop(std::chrono::milliseconds grace) {
  StopAccepting();
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::unique_lock lk(mu_);
    idle_.wait_for(lk, grace, [&] { return running_ == 0; });
    conns = live_;
  }
  for (const auto& conn : conns) {
    conn->gone.Close();
    conn->io->Close();
  }
}

void OrvexRpcServer::startConnection(Offer offer) {
  auto conn = std::make_shared<Conn>(std::move(offer.addr), std::move(offer.io));
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      // Taken just before Stop: it would never be closed otherwise.
      conn->io->Close();
      return;
    }
    live_.insert(conn);
    if (!conn->pushes) {
      util::Error refused = readers_.Go([this, conn] { readLoop(conn); });
      if (!refused) return;
      live_.erase(conn);
      if (live_.empty()) idle_.notify_all();
      log::LoggerSourced("Service").Error("无法接受控制连接 ({}): {}", conn->addr.String(), refused);
      conn->io->Close();
      return;
    }
  }
  // Frames are started right where they arrive: no reader in between. The
  // connection lets go of this receiver, and so of `conn`, at its end.
  conn->io->StartReading([this, conn](std::optional<std::string> bytes) {
    if (bytes) {
      startCall(conn, std::move(*bytes));
    } else {
      endConnection(conn);
    }
  });
}

void OrvexRpcServer::readLoop(const std::shared_ptr<Conn>& conn) {
  while (std::optional<std::string> bytes = conn->io->Read()) startCall(conn, std::move(*bytes));
  endConnection(conn);
}

// A call's place under the connection's limit, given back when the task
// that holds it goes, whether it ran or was dropped unrun.
struct OrvexRpcServer::CallSlot {
  CallSlot(OrvexRpcServer& server, std::shared_ptr<Conn> c) : rs(server), conn(std::move(c)) {}
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot() { rs.endCall(*conn); }

  OrvexRpcServer& rs;
  std::shared_ptr<Conn> conn;
};

// Each frame runs on a task of its own, up to the connection's limit; a
// frame that cannot get one is answered at once and the connection goes on.
// A call whose handler never blocks is the exception on a connection that
// pushes: it runs right here, inside the delivery, so it needs no thread to
// wake, its answer leaves from the thread that read the frame, and the calls
// of a window are answered in order. Every other call gets a thread of its
// own, so a slow handler never holds the connection's reading.
void OrvexRpcServer::startCall(const std::shared_ptr<Conn>& conn, std::string bytes) {
  std::string refusal;
  {
    std::lock_guard lk(mu_);
    if (conn->calls >= kMaxCallsPerConnection) {
      refusal = "too many calls on this connection";
    } else {
      ++conn->calls;
      ++running_;
    }
  }
  // Read first: the bytes move into the task, which a failed start destroys.
  const FrameHead head = readHead(bytes);
  const std::uint32_t id = head.id;
  if (refusal.empty()) {
    const Method* method = methods_.Find(head.service, head.method);
    if (conn->pushes && method && method->never_blocks) {
      const CallSlot slot(*this, conn);
      Call(*this, conn).Handle(std::move(bytes));
      return;
    }
    util::Error refused =
        calls_.Go([this, conn, slot = std::make_shared<CallSlot>(*this, conn), bytes = std::move(bytes)]() mutable {
          Call(*this, conn).Handle(std::move(bytes));
        });
    if (!refused) return;
    log::LoggerSourced("Service").Error("无法处理控制调用 ({}): {}", conn->addr.String(), refused);
    refusal = refused.Text();
  }
  if (id != 0) {
    (void)conn->Write(frame(::Mux_Control_Close, id, StatusCodeName(kCodeResourceExhausted), {}, refusal));
  }
}

void OrvexRpcServer::endCall(Conn& conn) {
  std::lock_guard lk(mu_);
  --conn.calls;
  if (--running_ == 0) idle_.notify_all();
}

void OrvexRpcServer::endConnection(const std::shared_ptr<Conn>& conn) {
  conn->gone.Close();
  std::lock_guard lk(mu_);
  live_.erase(conn);
  if (live_.empty()) idle_.notify_all();
}

void OrvexRpcServer::joinAll() {
  {
    // Connections that push end on their own threads.
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return live_.empty(); });
  }
  readers_.Wait();
  calls_.Wait();
  // Calls that ran inside a connection's deliveries.
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace tunlab::rpc
