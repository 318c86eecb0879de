// The gRPC face of the method table, over a real Unix socket made by the
// server itself: caller kind, request and response copying, streams, and
// status mapping.
#include "rpc/grpc_server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "grpc_service.grpc.pb.h"
#include "status.grpc.pb.h"
#include "testing/temp_dir.h"
#include "util/done.h"

namespace tunlab::rpc {
namespace {

using namespace std::chrono_literals;

// Runs a GrpcServer on a Unix socket in a temporary directory and calls it through generated
// stubs. SetUp fills the method table before the server is built and started, then connects the
// client. The handlers run on the server's side and leave what they saw in members: mu_ guards the
// plain values, and the util::Done members tell the test when a stream has ended or noticed its
// caller leave. The last test needs no server and checks the error mapping alone.
class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Debian's libgrpc is not built with ThreadSanitizer, so its own locking
    // is invisible and every call reports races inside it. The adapter keeps
    // no state across calls; the handlers' concurrency is tested without gRPC.
    GTEST_SKIP() << "gRPC library not instrumented for ThreadSanitizer";
#endif
    buildTable();
    addFlood();
    addQuiet();
    server_ = std::make_unique<GrpcServer>(table_, nullptr, kWriteLimit);
    const std::string path = dir_ + "/control.sock";
    // Start returns an error that is true on failure, so false here means that the socket is up.
    ASSERT_FALSE(server_->Start(path));
    // The mode must be exactly 0600: masking with perms::all keeps the special bits in the
    // comparison, and any group or other bit fails it.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    stub_ = ::TunlabService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when server_ is still null. Stopping here rather
    // than in the destructor matters because mu_ and the Done members are declared after server_
    // and so are destroyed before it, while handlers use them.
    if (server_) server_->Stop();
  }

  void buildTable() {
    table_.Add(Unary<::LoginRequest, ::Empty>(
        "Login", RemoteAccess::kDenied,
        [this](const CallContext& ctx, const ::LoginRequest& req) -> util::Result<::Empty> {
          // Recorded before the token is looked at, so refused logins leave their caller kind too.
          record(ctx);
          if (req.token() == "bad") return util::Error::New("访问密钥无效");
          if (req.token() == "later") {
            // The payload carries the status code; the "bad" error above has none and therefore
            // arrives as UNKNOWN.
            return util::Error::WithPayload(std::string("not yet"), StatusCode{kCodeUnimplemented});
          }
          return ::Empty();
        }));
    table_.Add(Unary<::TunnelUpdate, ::TunnelUpdate>("UpdateTunnel", RemoteAccess::kDenied,
                                                     [](const CallContext&, const ::TunnelUpdate& req) {
                                                       ::TunnelUpdate reply = req;
                                                       // Changing one field and echoing the rest shows that
                                                       // both directions are copied: id 41 comes back as 42
                                                       // with the action and name untouched.
                                                       reply.mutable_tunnel()->set_id(reply.tunnel().id() + 1);
                                                       return util::Result<::TunnelUpdate>(std::move(reply));
                                                     }));
    // A row of the status service, served beside the control API.
    table_.Add("TunlabStatus", Unary<::Empty, ::DaemonStatus>("GetStatus", RemoteAccess::kAllowed,
                                                              [](const CallContext&, const ::Empty&) {
                                                                ::DaemonStatus st;
                                                                st.set_version("9.9.9");
                                                                return util::Result<::DaemonStatus>(st);
                                                              }));
    table_.Add(Stream<::Empty, ::Log>("StreamLog", RemoteAccess::kDenied,
                                      [this](const CallContext& ctx, const ::Empty&, util::Sendable<::Log>& out) {
                                        record(ctx);
                                        for (int i = 0; i < 3; ++i) {
                                          ::Log rec;
                                          rec.set_data("line " + std::to_string(i));
                                          // A failed send ends the handler with that error, so a
                                          // departed client does not get the remaining lines.
                                          if (util::Error err = out.Send(rec)) return err;
                                        }
                                        return util::Error();
                                      }));
    // Sends until the client goes away, like a broadcast subscription.
    table_.Add(
        Stream<::Empty, ::StatsUpdate>("StreamStats", RemoteAccess::kDenied,
                                       [this](const CallContext&, const ::Empty&, util::Sendable<::StatsUpdate>& out) {
                                         util::Error err;
                                         while (!(err = out.Send(::StatsUpdate()))) std::this_thread::sleep_for(5ms);
                                         // The error is stored before stream_ended_ closes, so a
                                         // test that has waited for the signal and then takes mu_
                                         // finds it set.
                                         std::lock_guard lk(mu_);
                                         stream_error_ = err;
                                         stream_ended_.Close();
                                         return err;
                                       }));
  }

  // Large messages until the client's window is full and a write waits.
  void addFlood() {
    table_.Add(Stream<::Empty, ::TunnelUpdate>("StreamTunnels", RemoteAccess::kDenied,
                                               [this](const CallContext&, const ::Empty&,
                                                      util::Sendable<::TunnelUpdate>& out) {
                                                 ::TunnelUpdate big;
                                                 // At 256 KiB a message, a few sends fill the
                                                 // flow-control window of a client that has stopped
                                                 // reading.
                                                 big.mutable_tunnel()->set_name(std::string(256 * 1024, 'x'));
                                                 util::Error err;
                                                 // The body is empty because Send does all the work;
                                                 // the loop has no pause and ends only when a send
                                                 // fails.
                                                 while (!(err = out.Send(big))) {
                                                 }
                                                 std::lock_guard lk(mu_);
                                                 flood_error_ = err;
                                                 flood_ended_.Close();
                                                 return err;
                                               }));
  }

  // Sends one message, then waits for nothing but its caller's departure.
  void addQuiet() {
    table_.Add(Stream<::Empty, ::StateUpdate>("StreamUpdate", RemoteAccess::kDenied,
                                              [this](const CallContext& ctx, const ::Empty&,
                                                     util::Sendable<::StateUpdate>& out) {
                                                if (util::Error err = out.Send(::StateUpdate())) return err;
                                                // The signal closes only if the cancellation arrives
                                                // within 10s. On a timeout the handler returns
                                                // normally and quiet_gone_ stays open, which the
                                                // test sees as a failure after its own 5s wait.
                                                if (ctx.cancelled && ctx.cancelled->WaitFor(10s)) quiet_gone_.Close();
                                                return util::Error();
                                              }));
  }

  // Keeps only the latest caller, so a test reads peer() after the call it is interested in.
  void record(const CallContext& ctx) {
    std::lock_guard lk(mu_);
    peer_ = ctx.peer_network;
  }
  std::string peer() {
    std::lock_guard lk(mu_);
    return peer_;
  }

  // Must stay above dir_, whose initializer reads its path.
  tunlab::testing::TempDir tmp_{"grpc-service-test"};
  const std::string dir_ = tmp_.Path().string();
  MethodTable table_{"TunlabService"};
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<::TunlabService::Stub> stub_;

  std::mutex mu_;
  std::string peer_;
  util::Error stream_error_;
  util::Done stream_ended_;
  util::Error flood_error_;
  util::Done flood_ended_;
  util::Done quiet_gone_;
  // Given to the server in SetUp and used again as the lower bound in the stalled client test, so
  // the two cannot drift apart.
  static constexpr auto kWriteLimit = 500ms;
};

TEST_F(GrpcServerTest, UnaryCallsCarryTheUnixCallerAndTheirMessages) {
  grpc::ClientContext ctx;
  ::LoginRequest req;
  req.set_token("good");
  ::Empty resp;
  grpc::Status st = stub_->Login(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(peer(), "unix");

  // A ClientContext serves a single call, so the second call needs its own.
  grpc::ClientContext ctx2;
  ::TunnelUpdate up;
  up.set_action(::TunnelUpdate_Action_Edit);
  up.mutable_tunnel()->set_id(41);
  up.mutable_tunnel()->set_name("web");
  ::TunnelUpdate got;
  ASSERT_TRUE(stub_->UpdateTunnel(&ctx2, up, &got).ok());
  EXPECT_EQ(got.action(), ::TunnelUpdate_Action_Edit);
  EXPECT_EQ(got.tunnel().id(), 42);
  EXPECT_EQ(got.tunnel().name(), "web");
}

TEST_F(GrpcServerTest, ErrorsBecomeStatuses) {
  struct Case {
    const char* token;
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : {Case{"bad", grpc::StatusCode::UNKNOWN, "访问密钥无效"},
                        Case{"later", grpc::StatusCode::UNIMPLEMENTED, "not yet"}}) {
    grpc::ClientContext ctx;
    ::LoginRequest req;
    req.set_token(c.token);
    ::Empty resp;
    grpc::Status st = stub_->Login(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.token;
    EXPECT_EQ(st.error_message(), c.message) << c.token;
  }
  // A method that the table lacks.
  grpc::ClientContext ctx;
  ::Empty resp;
  // buildTable adds no Logout row, so the stub's call reaches the server and finds no handler.
  EXPECT_EQ(stub_->Logout(&ctx, ::Empty(), &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GrpcServerTest, StreamsDeliverEveryMessageThenEnd) {
  grpc::ClientContext ctx;
  auto reader = stub_->StreamLog(&ctx, ::Empty());
  ::Log rec;
  std::vector<std::string> lines;
  while (reader->Read(&rec)) lines.push_back(rec.data());
  // Read returns false both at a normal end and on a failure; only Finish tells them apart.
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_EQ(peer(), "unix");
}

TEST_F(GrpcServerTest, ClientThatLeavesFailsTheNextSend) {
  {
    grpc::ClientContext ctx;
    auto reader = stub_->StreamStats(&ctx, ::Empty());
    ::StatsUpdate s;
    // One message received proves that the handler is in its send loop before the call is
    // cancelled.
    ASSERT_TRUE(reader->Read(&s));
    ctx.TryCancel();
  }
  // The handler sends every 5ms, so it meets the cancelled call soon after; the wait comes before
  // the lock because the handler needs mu_ to store its error.
  ASSERT_TRUE(stream_ended_.WaitFor(5s));
  std::lock_guard lk(mu_);
  EXPECT_TRUE(stream_error_);
}

// A stream with nothing to send learns of a cancelled call without writing.
TEST_F(GrpcServerTest, ClientThatLeavesAQuietStreamIsNoticedWithoutASend) {
  grpc::ClientContext ctx;
  auto reader = stub_->StreamUpdate(&ctx, ::Empty());
  ::StateUpdate first;
  // The handler's only send is over once this returns, so what it learns next cannot come from a
  // failed write.
  ASSERT_TRUE(reader->Read(&first));
  ctx.TryCancel();
  EXPECT_TRUE(quiet_gone_.WaitFor(5s)) << "the handler was not told that its caller left";
}

TEST_F(GrpcServerTest, ClientThatStopsReadingIsCancelledAfterTheWriteLimit) {
  grpc::ClientContext stalled;
  auto reader = stub_->StreamTunnels(&stalled, ::Empty());
  ::TunnelUpdate first;
  ASSERT_TRUE(reader->Read(&first));  // then never again
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(flood_ended_.WaitFor(10s)) << "the stream's writer is still blocked";
  // The 500ms limit is the floor and the 10s wait above is the ceiling. A flood that ended sooner
  // would have ended for some reason other than the stalled write.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kWriteLimit);
  {
    // The lock must be released before the next call: the StreamLog handler takes mu_ in record,
    // and holding it here would block that handler while the test waits for its lines.
    std::lock_guard lk(mu_);
    EXPECT_EQ(flood_error_.Text(), "client stopped reading");
  }
  // Other calls are unaffected.
  grpc::ClientContext ctx;
  // Opened while the stalled call's context and reader still exist, so all 3 lines must arrive
  // beside it.
  auto lines = stub_->StreamLog(&ctx, ::Empty());
  ::Log rec;
  int n = 0;
  while (lines->Read(&rec)) ++n;
  EXPECT_EQ(n, 3);
}

TEST_F(GrpcServerTest, EachServiceAnswersUnderItsOwnName) {
  const std::string path = "unix:" + dir_ + "/control.sock";
  // Same socket as the control API; only the service name in the method path differs.
  auto status = ::TunlabStatus::NewStub(grpc::CreateChannel(path, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ::DaemonStatus st;
  ASSERT_TRUE(status->GetStatus(&ctx, ::Empty(), &st).ok());
  EXPECT_EQ(st.version(), "9.9.9");
  // The control API's name does not reach the status row.
  grpc::GenericStub generic(grpc::CreateChannel(path, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx2;
  grpc::Slice nothing("");
  grpc::ByteBuffer in(&nothing, 1), out;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> got;
  // The generic stub takes the path as a string, so the test can pair TunlabService with
  // GetStatus, a row registered under TunlabStatus. The callback comes on another thread and
  // stores the status under mu.
  generic.UnaryCall(&ctx2, "/TunlabService/GetStatus", grpc::StubOptions(), &in, &out, [&](const grpc::Status& s) {
    std::lock_guard lk(mu);
    got = s;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // The predicate covers a callback that ran before this wait began, whose notification would
  // otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ToGrpcStatus, MapsCodesAndText) {
  EXPECT_TRUE(ToGrpcStatus(util::Error()).ok());
  // No link of this chain carries a StatusCode, so the result is UNKNOWN, and the inner error's
  // text is formatted into the message.
  grpc::Status plain = ToGrpcStatus(util::Errorf("隧道列表读取失败 ({})", util::Error::New("x")));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "隧道列表读取失败 (x)");
  // A code deep in the chain still counts.
  grpc::Status wrapped = ToGrpcStatus(
      util::Errorf("outer: {}", util::Error::WithPayload(std::string("inner"), StatusCode{kCodeUnimplemented})));
  // The wrapper has no code of its own; the one attached to "inner" is found, while the message
  // keeps the full outer text.
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(wrapped.error_message(), "outer: inner");
}

}  // namespace
}  // namespace tunlab::rpc
