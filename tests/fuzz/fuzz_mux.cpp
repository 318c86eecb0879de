// Mux frames into the Mux server over an in-memory message connection. The
// input is a peer kind byte, then frames, each a two-byte little-endian
// length and that many bytes. The server must take any frame sequence,
// answer only with well-formed frames and shut down cleanly.
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_glue.h"
#include "grpc_service.pb.h"
#include "rpc/orvex_rpc_server.h"
#include "transport.pb.h"
#include "util/channel.h"
#include "util/done.h"

namespace {

using namespace tunlab;
using namespace tunlab::rpc;

// Bounds the work of one input: whatever follows the 32nd frame is ignored.
constexpr std::size_t kMaxFrames = 32;

// Plays the peer's side of a connection: the whole input is queued before the server sees it, and
// what the server writes is collected for checking afterwards. The mutex guards the closed flag
// and the collected messages.
class MemoryConn final : public MessageConnection {
 public:
  explicit MemoryConn(std::vector<std::string> frames) : in_(frames.size()) {
    // The channel is sized to the number of frames, so these sends need no reader yet. Closing it
    // lets Read run out instead of waiting for more.
    for (auto& f : frames) in_.Send(std::move(f));
    in_.Close();
  }
  std::optional<std::string> Read() override {
    auto frame = in_.Recv();
    // An empty result means the queue is used up. Signalling it here tells the fuzz entry point
    // that it may stop the server.
    if (!frame) drained.Close();
    return frame;
  }
  util::Error Write(std::string_view message) override {
    std::lock_guard lk(mu_);
    // A write after Close fails and is not recorded, so Written returns only what was sent while
    // the connection was open.
    if (closed_) return util::Error::New("connection closed");
    written_.emplace_back(message);
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  util::Done drained;  // every frame has been read

  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  util::Channel<std::string> in_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> written_;
};

// LoginRequest serves as both request and answer type here, with its token field carrying the
// text.
MessagePtr reply(std::string text) {
  auto msg = std::make_unique<::LoginRequest>();
  msg->set_token(std::move(text));
  return msg;
}

const MethodTable& methods() {
  static const MethodTable table = [] {
    MethodTable t("TunlabService");
    const auto* req = &::LoginRequest::default_instance();
    // A method has either a handler that returns one answer or one that writes to a sink; the
    // other slot is null.
    t.Add(Method{"Echo", req, RemoteAccess::kAllowed,
                 [](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
                   return reply(static_cast<const ::LoginRequest&>(m).token());
                 },
                 nullptr});
    // The handler returns an error itself, so a call that passes the access rule still exercises
    // the error path.
    t.Add(Method{"Local", req, RemoteAccess::kDenied,
                 [](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
                   return util::Error::New("refused");
                 },
                 nullptr});
    t.Add(Method{"Count", req, RemoteAccess::kAllowed, nullptr,
                 [](const CallContext&, const google::protobuf::Message&, MessageSink& out) {
                   for (int i = 0; i < 3; ++i) {
                     if (util::Error err = out.Send(*reply(std::to_string(i)))) return err;
                   }
                   return util::Error();
                 }});
    // Ends only when the peer cancels the call or the server stops.
    t.Add(Method{"Hold", req, RemoteAccess::kAllowed, nullptr,
                 [](const CallContext& ctx, const google::protobuf::Message&, MessageSink& out) {
                   if (util::Error err = out.Send(*reply("first"))) return err;
                   // An input need not contain a cancel, so a call may still be blocked here when
                   // the fuzz entry point calls Stop.
                   ctx.cancelled->Wait();
                   return util::Error::New("stream cancelled");
                 }});
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* kind = data[0] & 1 ? kPeerRemoteMgmt : kPeerTrusted;
  std::vector<std::string> frames;
  for (std::size_t at = 1; at + 2 <= size && frames.size() < kMaxFrames;) {
    // A declared length beyond the input is cut to what is left. With size 5 and bytes 05 00 41 42
    // after the kind byte, n is min(5, 2) = 2 and the next position is 5, which ends the loop. The
    // loop condition keeps the subtraction from wrapping.
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    frames.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
  }

  OrvexRpcServer server(methods());
  std::jthread serving([&] { server.Serve(); });
  auto conn = std::make_shared<MemoryConn>(std::move(frames));
  FUZZ_CHECK(!server.Incoming(OrvexRpcAddr{kind}, conn));
  // Waiting first makes sure that Stop does not cut off frames still unread. The join then comes
  // before the written messages are examined, and the shared pointer held here keeps the
  // connection alive for that.
  conn->drained.Wait();
  server.Stop();
  serving.join();

  for (const std::string& bytes : conn->Written()) {
    ::Mux mux;
    FUZZ_CHECK(mux.ParseFromString(bytes));
  }
  return 0;
}
