#include "rpc/orvex_rpc_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grpc_service.pb.h"
#include "transport.pb.h"
#include "util/channel.h"
#include "util/done.h"
#include "util/thread_start.h"

namespace tunlab::rpc {
namespace {

using namespace std::chrono_literals;

// One end of an in-memory message connection; the test plays the peer.
// Close ends reading only, so what the server wrote up to its end can still
// be inspected; a test that wants writes to fail closes `out` itself.
class MemoryConn final : public MessageConnection {
 public:
  std::optional<std::string> Read() override {
    reading.Close();
    return in.Recv();
  }

  util::Error Write(std::string_view message) override {
    // fetch_add returns the count before this call, so anything but 0 means another Write is still
    // inside. With two writers at once the first gets 0 and the second gets 1 and sets the flag,
    // which stays set for the test to read at the end.
    if (writers_.fetch_add(1) != 0) overlapped = true;
    const bool sent = out.Send(std::string(message));
    writers_.fetch_sub(1);
    return sent ? util::Error() : util::Error::New("connection closed");
  }

  void Close() override {
    closed = true;
    in.Close();
  }

  util::Channel<std::string> in{64};
  util::Channel<std::string> out{4096};
  std::atomic<bool> closed{false};
  std::atomic<bool> overlapped{false};
  util::Done reading;  // the server's reader has started

 private:
  std::atomic<int> writers_{0};
};

// A connection that pushes: frames sent to `in` are delivered one after the
// other on a reader thread, as a WebSocket link does. The thread lives in
// `reader`, outside the connection, whose last owner may be that thread.
class PushingConn final : public MessageConnection {
 public:
  explicit PushingConn(std::jthread& reader) : reader_(reader) {}

  bool Pushes() const override { return true; }
  void StartReading(Receiver deliver) override {
    reader_ = std::jthread([this, deliver = std::move(deliver)] {
      reader_id = std::this_thread::get_id();
      reading.Close();
      while (std::optional<std::string> bytes = in.Recv()) deliver(std::move(*bytes));
      deliver(std::nullopt);
    });
  }
  util::Error Write(std::string_view message) override {
    return out.Send(std::string(message)) ? util::Error() : util::Error::New("connection closed");
  }
  void Close() override { in.Close(); }

  util::Channel<std::string> in{64};
  util::Channel<std::string> out{4096};
  util::Done reading;  // reader_id is set
  std::thread::id reader_id;

 private:
  std::jthread& reader_;
};

::LoginRequest loginText(std::string text) {
  ::LoginRequest msg;
  msg.set_token(std::move(text));
  return msg;
}

MessagePtr reply(std::string text) { return std::make_unique<::LoginRequest>(loginText(std::move(text))); }

std::string encoded(const google::protobuf::Message& msg) { return msg.SerializeAsString(); }

std::string newFrame(std::uint32_t id, std::string method, std::string payload = encoded(loginText("")),
                     std::string service = "TunlabService", int ctl = ::Mux_Control_New) {
  ::Mux mux;
  mux.set_ctl(static_cast<::Mux_Control>(ctl));
  mux.set_id(id);
  mux.set_payload(std::move(payload));
  mux.set_service_code(std::move(service));
  mux.set_method_message(std::move(method));
  return mux.SerializeAsString();
}

// "ctl id code message [payload text]"; stream and unary replies all carry
// LoginRequest payloads in these tests.
std::string describe(const std::string& bytes) {
  ::Mux mux;
  if (!mux.ParseFromString(bytes)) return "<not a Mux>";
  ::LoginRequest body;
  if (!body.ParseFromString(mux.payload())) return "<bad payload>";
  return fmt::format("{} {} {} {} [{}]", static_cast<int>(mux.ctl()), mux.id(), mux.service_code(),
                     mux.method_message(), body.token());
}

class OrvexRpcServerTest : public ::testing::Test {
 protected:
  OrvexRpcServerTest() {
    const auto* req = &::LoginRequest::default_instance();
    auto unary = [&](const char* name, UnaryHandler fn) {
      table_.Add(Method{name, req, RemoteAccess::kAllowed, std::move(fn), nullptr});
    };
    auto stream = [&](const char* name, StreamHandler fn) {
      table_.Add(Method{name, req, RemoteAccess::kAllowed, nullptr, std::move(fn)});
    };
    unary("Echo", [](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
      return reply(static_cast<const ::LoginRequest&>(m).token());
    });
    // A second service in the same table answers under its own name only.
    table_.Add("SecondService",
               Method{"Echo2", req, RemoteAccess::kAllowed,
                      [](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
                        return reply("2:" + static_cast<const ::LoginRequest&>(m).token());
                      },
                      nullptr});
    unary("Caller", [](const CallContext& ctx, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      return reply(ctx.peer_network + (ctx.IsLocal() ? " local" : " remote"));
    });
    // The request as the handler gets it: the token's length and how many
    // fields the decoder kept that the message does not know.
    unary("Size", [](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
      return reply(fmt::format("{} {}", static_cast<const ::LoginRequest&>(m).token().size(),
                               m.GetReflection()->GetUnknownFields(m).field_count()));
    });
    unary("Nothing", [](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      return MessagePtr();
    });
    unary("Missing", [](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      return util::Errorf("lookup: {}", util::Error::WithPayload("tunnel missing", StatusCode{5}));
    });
    unary("Plain", [](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      return util::Error::New("boom");
    });
    // An error that quotes an API answer's bytes, which need not be UTF-8.
    unary("Quoting", [](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      return util::Error::New("last read: '\xff\xfe'");
    });
    unary("Barrier", [this](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      std::unique_lock lk(mu_);
      ++arrived_;
      cv_.notify_all();
      if (!cv_.wait_for(lk, 10s, [&] { return arrived_ >= 2; })) return util::Error::New("alone");
      return reply("met");
    });
    stream("Count", [](const CallContext&, const google::protobuf::Message&, MessageSink& out) {
      for (int i = 0; i < 3; ++i) {
        if (util::Error err = out.Send(loginText(std::to_string(i)))) return err;
      }
      return util::Error();
    });
    stream("Hold", [](const CallContext& ctx, const google::protobuf::Message&, MessageSink& out) {
      if (util::Error err = out.Send(loginText("first"))) return err;
      ctx.cancelled->Wait();
      return util::Error::New("stream cancelled");
    });
    // Where a handler ran, by name of the thread: "reader" for the one that
    // delivered the frame.
    auto where = [this](const CallContext&, const google::protobuf::Message& m) -> util::Result<MessagePtr> {
      const bool on_reader = pushing_ && std::this_thread::get_id() == pushing_->reader_id;
      return reply(static_cast<const ::LoginRequest&>(m).token() + (on_reader ? " reader" : " own thread"));
    };
    table_.Add(NeverBlocks(Method{"Quick", req, RemoteAccess::kAllowed, where, nullptr}));
    unary("Where", where);
    unary("Gate", [this](const CallContext&, const google::protobuf::Message&) -> util::Result<MessagePtr> {
      gate_.Wait();
      return reply("through");
    });
    stream("Flood", [this](const CallContext&, const google::protobuf::Message&, MessageSink& out) {
      for (;;) {
        if (util::Error err = out.Send(loginText("more"))) {
          flood_ended_ = true;
          return err;
        }
      }
    });
    server_ = std::make_unique<OrvexRpcServer>(table_);
    serving_ = std::jthread([this] { server_->Serve(); });
  }

  ~OrvexRpcServerTest() override { finish(); }

  std::shared_ptr<MemoryConn> connect(const char* kind = kPeerTrusted) {
    auto conn = std::make_shared<MemoryConn>();
    EXPECT_FALSE(server_->Incoming(OrvexRpcAddr{kind}, conn));
    return conn;
  }

  static std::string next(MemoryConn& conn) {
    std::optional<std::string> bytes;
    if (conn.out.RecvFor(10s, bytes) != util::RecvStatus::kOk) return "<nothing>";
    return describe(*bytes);
  }

  static std::vector<std::string> take(MemoryConn& conn, std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) got.push_back(next(conn));
    return got;
  }

  // Stops the server and waits until every reader and call has ended.
  void finish() {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  static std::vector<std::string> drain(MemoryConn& conn) {
    std::vector<std::string> got;
    while (std::optional<std::string> bytes = conn.out.TryRecv()) got.push_back(describe(*bytes));
    return got;
  }

  MethodTable table_{"TunlabService"};
  std::unique_ptr<OrvexRpcServer> server_;
  std::jthread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::atomic<bool> flood_ended_{false};
  util::Done gate_;
  std::shared_ptr<PushingConn> pushing_;
  std::jthread pushing_reader_;  // ends once the server has closed pushing_
};

TEST_F(OrvexRpcServerTest, AnswersEachFrameByTheFrameTable) {
  ::Mux id_only;
  id_only.set_id(12);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"unary reply", newFrame(1, "Echo", encoded(loginText("hi"))), {"6 1 OK  [hi]"}},
      {"unary without message", newFrame(2, "Nothing"), {"2 2 OK  []"}},
      {"handler status code", newFrame(3, "Missing"), {"2 3 NotFound lookup: tunnel missing []"}},
      {"plain handler error", newFrame(4, "Plain"), {"2 4 Unknown boom []"}},
      {"error with bytes that are no UTF-8",
       newFrame(13, "Quoting"),
       {"2 13 Unknown last read: '\xef\xbf\xbd\xef\xbf\xbd' []"}},
      {"stream", newFrame(5, "Count"), {"4 5 OK  [0]", "4 5 OK  [1]", "4 5 OK  [2]", "2 5 OK  []"}},
      {"other service",
       newFrame(6, "Echo", "", "OtherService"),
       {"2 6 InvalidArgument unknown service OtherService []"}},
      {"unknown method", newFrame(7, "Nope"), {"2 7 Unimplemented unknown method Nope []"}},
      {"second service", newFrame(13, "Echo2", encoded(loginText("b")), "SecondService"), {"6 13 OK  [2:b]"}},
      {"method of the second service under the first",
       newFrame(14, "Echo2"),
       {"2 14 Unimplemented unknown method Echo2 []"}},
      {"method of the first service under the second",
       newFrame(15, "Echo", "", "SecondService"),
       {"2 15 Unimplemented unknown method Echo []"}},
      {"Data from client",
       newFrame(8, "Echo", "", "TunlabService", ::Mux_Control_Data),
       {"2 8 InvalidArgument invalid mux ctl []"}},
      {"Auth from client",
       newFrame(9, "Echo", "", "TunlabService", ::Mux_Control_Auth),
       {"2 9 InvalidArgument invalid mux ctl []"}},
      {"Close from client",
       newFrame(10, "Echo", "", "TunlabService", ::Mux_Control_Close),
       {"2 10 InvalidArgument invalid mux ctl []"}},
      {"bad request",
       newFrame(11, "Echo", "\xff"),
       {"2 11 Internal failed to unmarshal request: cannot parse invalid wire-format data []"}},
      {"bad frame after its id",
       id_only.SerializeAsString() + "\x2a\x05"
                                     "ab",
       {"2 12 InvalidArgument failed to unmarshal mux: cannot parse invalid wire-format data []"}},
  };
  auto conn = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->in.Send(c.bytes));
    EXPECT_EQ(take(*conn, c.replies.size()), c.replies);
  }
  finish();
  EXPECT_EQ(drain(*conn), std::vector<std::string>{});
}

TEST_F(OrvexRpcServerTest, FailingFramesWithIdZeroGetNoReply) {
  auto conn = connect();
  for (const std::string& bytes :
       {newFrame(0, "Echo", "", "OtherService"), newFrame(0, "Nope"), newFrame(0, "Missing"),
        newFrame(0, "Echo", "\xff"), newFrame(0, "Echo", "", "TunlabService", ::Mux_Control_Close),
        std::string("\xff\xff"),
        std::string("\x12\x05"
                    "ab")}) {
    ASSERT_TRUE(conn->in.Send(bytes));
  }
  // A successful call with id 0 is answered; by its reply the reader has
  // started every frame before it, and Finish waits for them all.
  ASSERT_TRUE(conn->in.Send(newFrame(0, "Echo", encoded(loginText("zero")))));
  EXPECT_EQ(next(*conn), "6 0 OK  [zero]");
  finish();
  EXPECT_EQ(drain(*conn), std::vector<std::string>{});
}

TEST_F(OrvexRpcServerTest, HandlersSeeTheCallerKindOfTheConnection) {
  auto web = connect(kPeerTrusted);
  auto remote = connect(kPeerRemoteMgmt);
  ASSERT_TRUE(web->in.Send(newFrame(1, "Caller")));
  ASSERT_TRUE(remote->in.Send(newFrame(1, "Caller")));
  EXPECT_EQ(next(*web), "6 1 OK  [trusted local]");
  EXPECT_EQ(next(*remote), "6 1 OK  [remote-mgmt remote]");
}

TEST_F(OrvexRpcServerTest, FramesOfOneConnectionRunConcurrently) {
  auto conn = connect();
  // Each Barrier call waits for the other: handled one after the other they
  // would fail.
  ASSERT_TRUE(conn->in.Send(newFrame(1, "Barrier")));
  ASSERT_TRUE(conn->in.Send(newFrame(2, "Barrier")));
  const std::vector<std::string> met = take(*conn, 2);
  EXPECT_EQ(std::set<std::string>(met.begin(), met.end()), (std::set<std::string>{"6 1 OK  [met]", "6 2 OK  [met]"}));

  // Batches stay under the connection's call limit: on a loaded machine the
  // reader can get ahead of the handlers, and calls beyond the limit are refused.
  constexpr int kBatch = OrvexRpcServer::kMaxCallsPerConnection / 2;
  for (int first = 0; first < 200; first += kBatch) {
    std::set<std::string> want;
    for (int i = first; i < std::min(first + kBatch, 200); ++i) {
      // Two calls per id: the same number opens independent calls.
      const std::uint32_t id = 100 + i / 2;
      ASSERT_TRUE(conn->in.Send(newFrame(id, "Echo", encoded(loginText(std::to_string(i))))));
      want.insert(fmt::format("6 {} OK  [{}]", id, i));
    }
    const std::vector<std::string> got = take(*conn, want.size());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  }
  EXPECT_FALSE(conn->overlapped) << "two frames were written at once";
}

// On a connection that pushes, a call that never blocks runs inside the
// delivery of its frame, so the calls of a window are answered in order; any
// other call leaves the reader, which a slow one would otherwise hold.
TEST_F(OrvexRpcServerTest, CallsThatNeverBlockRunOnTheReaderAndOthersDoNot) {
  pushing_ = std::make_shared<PushingConn>(pushing_reader_);
  ASSERT_FALSE(server_->Incoming(OrvexRpcAddr{kPeerTrusted}, pushing_));
  ASSERT_TRUE(pushing_->reading.WaitFor(10s));
  auto next_pushed = [&] {
    std::optional<std::string> bytes;
    if (pushing_->out.RecvFor(10s, bytes) != util::RecvStatus::kOk) return std::string("<nothing>");
    return describe(*bytes);
  };

  // A gated call holds its thread while the quick ones go on around it.
  ASSERT_TRUE(pushing_->in.Send(newFrame(1, "Gate")));
  for (std::uint32_t id = 2; id <= 41; ++id) {
    ASSERT_TRUE(pushing_->in.Send(newFrame(id, "Quick", encoded(loginText(std::to_string(id))))));
  }
  for (std::uint32_t id = 2; id <= 41; ++id) EXPECT_EQ(next_pushed(), fmt::format("6 {} OK  [{} reader]", id, id));
  ASSERT_TRUE(pushing_->in.Send(newFrame(50, "Where", encoded(loginText("unmarked")))));
  EXPECT_EQ(next_pushed(), "6 50 OK  [unmarked own thread]");
  gate_.Close();
  EXPECT_EQ(next_pushed(), "6 1 OK  [through]");

  // A quick call is still one of the connection's calls: over the limit it
  // is refused like any other.
  for (std::uint32_t id = 100; id < 100 + OrvexRpcServer::kMaxCallsPerConnection; ++id) {
    ASSERT_TRUE(pushing_->in.Send(newFrame(id, "Hold")));
    EXPECT_EQ(next_pushed(), fmt::format("4 {} OK  [first]", id));
  }
  ASSERT_TRUE(pushing_->in.Send(newFrame(300, "Quick", encoded(loginText("over")))));
  EXPECT_EQ(next_pushed(), "2 300 ResourceExhausted too many calls on this connection []");
}

TEST_F(OrvexRpcServerTest, ClientCloseFrameDoesNotEndAStreamButStopDoes) {
  auto conn = connect();
  ASSERT_TRUE(conn->in.Send(newFrame(20, "Hold")));
  EXPECT_EQ(next(*conn), "4 20 OK  [first]");
  ASSERT_TRUE(conn->in.Send(newFrame(20, "Hold", "", "TunlabService", ::Mux_Control_Close)));
  EXPECT_EQ(next(*conn), "2 20 InvalidArgument invalid mux ctl []");

  finish();  // returns only once the stream has ended
  EXPECT_EQ(drain(*conn), std::vector<std::string>{"2 20 Unknown stream cancelled []"});
  EXPECT_TRUE(conn->closed);
  auto late = std::make_shared<MemoryConn>();
  EXPECT_TRUE(server_->Incoming(OrvexRpcAddr{kPeerTrusted}, late));
}

TEST_F(OrvexRpcServerTest, StreamsEndWhenTheConnectionEnds) {
  auto conn = connect();
  ASSERT_TRUE(conn->in.Send(newFrame(21, "Hold")));
  EXPECT_EQ(next(*conn), "4 21 OK  [first]");
  conn->in.Close();  // the peer went away
  EXPECT_EQ(next(*conn), "2 21 Unknown stream cancelled []");

  auto flooded = connect();
  ASSERT_TRUE(flooded->in.Send(newFrame(22, "Flood")));
  EXPECT_EQ(next(*flooded), "4 22 OK  [more]");
  flooded->out.Close();  // writes fail from now on
  finish();
  EXPECT_TRUE(flood_ended_);
}

TEST_F(OrvexRpcServerTest, CallsBeyondTheConnectionsLimitAreRefusedAndTheRestGoOn) {
  auto conn = connect();
  const int limit = OrvexRpcServer::kMaxCallsPerConnection;
  for (int id = 1; id <= limit; ++id) ASSERT_TRUE(conn->in.Send(newFrame(id, "Gate")));
  // Every slot is held; the next frames are answered at once.
  for (int id = limit + 1; id <= limit + 3; ++id) {
    ASSERT_TRUE(conn->in.Send(newFrame(id, "Gate")));
    EXPECT_EQ(next(*conn), fmt::format("2 {} ResourceExhausted too many calls on this connection []", id));
  }
  // Another connection has slots of its own.
  auto other = connect();
  ASSERT_TRUE(other->in.Send(newFrame(1, "Echo", encoded(loginText("free")))));
  EXPECT_EQ(next(*other), "6 1 OK  [free]");
  gate_.Close();
  EXPECT_EQ(take(*conn, limit).size(), static_cast<std::size_t>(limit));
  ASSERT_TRUE(conn->in.Send(newFrame(999, "Echo", encoded(loginText("again")))));
  EXPECT_EQ(next(*conn), "6 999 OK  [again]");
}

TEST_F(OrvexRpcServerTest, RequestsAreBoundedLikeTheGrpcReceiveLimit) {
  constexpr std::size_t kLimit = OrvexRpcServer::kMaxRequestSize;
  auto conn = connect();
  // A LoginRequest of n token bytes encodes to n + 5 (tag and a 4-byte length).
  ASSERT_TRUE(conn->in.Send(newFrame(1, "Size", encoded(loginText(std::string(kLimit - 5, 't'))))));
  EXPECT_EQ(next(*conn), fmt::format("6 1 OK  [{} 0]", kLimit - 5));
  ASSERT_TRUE(conn->in.Send(newFrame(2, "Size", encoded(loginText(std::string(kLimit - 4, 't'))))));
  EXPECT_EQ(next(*conn),
            fmt::format("2 2 ResourceExhausted received message larger than max ({} vs. {}) []", kLimit + 1, kLimit));
  // The declared length counts, whether or not the bytes follow.
  std::string truncated = newFrame(3, "Size", "");
  truncated += "\x1a\x80\x80\x80\x80\x04xyz";  // payload: 1 GiB declared, 3 bytes sent
  ASSERT_TRUE(conn->in.Send(truncated));
  EXPECT_EQ(next(*conn), "2 3 ResourceExhausted received message larger than max (1073741824 vs. 4194304) []");

  // Fields the request type lacks are not kept for the call.
  ASSERT_TRUE(conn->in.Send(newFrame(4, "Size", encoded(loginText("ab")) + "\x7a\x03pad")));
  EXPECT_EQ(next(*conn), "6 4 OK  [2 0]");
}

// A call the system has no thread for is answered at once; so is a
// connection it has no reader for, which is closed. Neither ends the server.
TEST_F(OrvexRpcServerTest, CallsAndConnectionsWithoutAThreadAreRefused) {
  auto conn = connect();
  ASSERT_TRUE(conn->reading.WaitFor(10s));
  {
    util::ThreadStartRefusal refusal;
    ASSERT_TRUE(conn->in.Send(newFrame(1, "Echo", encoded(loginText("no")))));
    EXPECT_EQ(next(*conn), "2 1 ResourceExhausted cannot start a thread: Resource temporarily unavailable []");
    auto refused = connect();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!refused->closed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(refused->closed);
  }
  ASSERT_TRUE(conn->in.Send(newFrame(2, "Echo", encoded(loginText("yes")))));
  EXPECT_EQ(next(*conn), "6 2 OK  [yes]");
}

TEST_F(OrvexRpcServerTest, StopLetsCallsInFlightAnswerWithinTheGrace) {
  auto conn = connect();
  ASSERT_TRUE(conn->in.Send(newFrame(7, "Gate")));
  ASSERT_TRUE(conn->in.Send(newFrame(8, "Hold")));
  EXPECT_EQ(next(*conn), "4 8 OK  [first]");
  server_->StopAccepting();
  EXPECT_TRUE(server_->Incoming(OrvexRpcAddr{kPeerTrusted}, std::make_shared<MemoryConn>()));
  EXPECT_FALSE(conn->closed) << "taken connections keep running";
  std::jthread opener([this] {
    std::this_thread::sleep_for(100ms);
    gate_.Close();
  });
  // The gated call finishes inside the grace; the held stream does not and
  // is cancelled when the connections close.
  const auto began = std::chrono::steady_clock::now();
  server_->Stop(500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  finish();
  EXPECT_EQ(drain(*conn), (std::vector<std::string>{"6 7 OK  [through]", "2 8 Unknown stream cancelled []"}));
}

}  // namespace
}  // namespace tunlab::rpc
