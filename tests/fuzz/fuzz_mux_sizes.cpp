// Mux frames whose payload fields declare large sizes, into the Mux server.
// The input is the declared payload size (4 bytes, little-endian), a flags
// byte, then bytes placed in the frame before its payload field. With flag 1
// the payload is sent whole when it fits in 6 MiB, otherwise only what the
// input has after the size. A request beyond the server's limit is refused
// without being decoded; one within it gets its answer; neither ends the
// connection, and every answer is a whole frame.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstring>
#include <thread>

#include "fuzz_glue.h"
#include "grpc_service.pb.h"
#include "rpc/orvex_rpc_server.h"
#include "transport.pb.h"
#include "util/channel.h"

namespace {

using namespace tunlab;
using namespace tunlab::rpc;

constexpr std::uint32_t kId = 7;
constexpr std::uint32_t kProbe = 8;
constexpr std::size_t kWholeUpTo = 6 * 1024 * 1024;

class MemoryConn final : public MessageConnection {
 public:
  std::optional<std::string> Read() override { return in.Recv(); }
  util::Error Write(std::string_view message) override {
    return out.Send(std::string(message)) ? util::Error() : util::Error::New("connection closed");
  }
  void Close() override { in.Close(); }
  util::Channel<std::string> in{2};
  util::Channel<std::string> out{64};
};

const MethodTable& methods() {
  static const MethodTable table = [] {
    MethodTable t("TunlabService");
    t.Add(Method{"Echo", &::LoginRequest::default_instance(), RemoteAccess::kAllowed,
                 [](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
                   auto reply = std::make_unique<::LoginRequest>();
                   reply->set_token(std::to_string(static_cast<const ::LoginRequest&>(m).token().size()));
                   return MessagePtr(std::move(reply));
                 },
                 nullptr});
    return t;
  }();
  return table;
}

std::string varint(std::uint64_t v) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint64(v);
  coded.Trim();
  return out;
}

// The next frame the server writes, which must be a whole Mux frame.
::Mux nextFrame(MemoryConn& conn) {
  std::optional<std::string> bytes;
  FUZZ_CHECK(conn.out.RecvFor(std::chrono::seconds(30), bytes) == util::RecvStatus::kOk);
  ::Mux mux;
  FUZZ_CHECK(mux.ParseFromString(*bytes));
  return mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t declared = 0;
  std::memcpy(&declared, data, sizeof declared);
  const bool whole = data[4] & 1;
  const std::string_view extra = fuzz::Text(data + 5, size - 5);

  ::Mux head;
  head.set_ctl(::Mux_Control_New);
  head.set_id(kId);
  head.set_service_code("TunlabService");
  head.set_method_message("Echo");
  std::string frame = head.SerializeAsString();
  frame.append(extra);
  frame += '\x1a';  // the payload field
  frame += varint(declared);
  if (whole && declared <= kWholeUpTo) {
    // Pairs of "x" decode as a field the request does not know.
    frame.append(declared, 'x');
  } else {
    frame.append(extra);
  }

  OrvexRpcServer server(methods());
  std::jthread serving([&] { server.Serve(); });
  auto conn = std::make_shared<MemoryConn>();
  FUZZ_CHECK(!server.Incoming(OrvexRpcAddr{kPeerTrusted}, conn));
  FUZZ_CHECK(conn->in.Send(std::move(frame)));
  // Bytes placed before the payload may change the frame's call number, so
  // the fuzzed frame's answer is known only without them; a well-formed
  // call after it shows that the connection goes on.
  ::Mux probe = head;
  probe.set_id(kProbe);
  FUZZ_CHECK(conn->in.Send(probe.SerializeAsString()));
  bool answered = !extra.empty();
  bool probed = false;
  while (!answered || !probed) {
    const ::Mux m = nextFrame(*conn);
    if (m.id() == kProbe && m.service_code() == "OK") probed = true;
    if (extra.empty() && m.id() == kId) {
      answered = true;
      if (declared > OrvexRpcServer::kMaxRequestSize) FUZZ_CHECK(m.service_code() == "ResourceExhausted");
    }
  }
  server.Stop();
  serving.join();
  return 0;
}
