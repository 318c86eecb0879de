// The gRPC face of the method table, over a real Unix socket: caller kind,
// request and response copying, streams, and status mapping.
#include "service/grpc_service.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/done.h"

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

// Runs a GrpcService over a small hand-made method table and calls it through a generated client
// stub on a socket in a temporary directory. A call travels from the stub through the server to
// the table's handler, whose reply, stream messages or error come back as gRPC messages and a
// status. Handlers run on server threads and leave what they saw in fields guarded by mu_, which
// the test thread reads afterwards. The last test checks ToGrpcStatus alone, with no server.
class GrpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Debian's libgrpc is not built with ThreadSanitizer, so its own locking
    // is invisible and every call reports races inside it. The adapter keeps
    // no state across calls; the handlers' concurrency is tested without gRPC.
    GTEST_SKIP() << "gRPC library not instrumented for ThreadSanitizer";
#endif
    // mkdtemp replaces the X's in place, so this must be a writable array. A directory of its own
    // gives each test a separate socket path.
    char dir[] = "/tmp/grpc-service-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The table is filled before the service is built over it and before the server can take a
    // call.
    BuildTable();
    service_ = std::make_unique<GrpcService>(table_);
    grpc::ServerBuilder builder;
    const std::string address = "unix:" + dir_ + "/control.sock";
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = ::TunlabService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // This also runs after a skipped or failed SetUp, when server_ is still null. Shutdown cancels
    // calls still running after 2 s and waits for them, so no handler uses the fixture's fields
    // after they are gone.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    std::filesystem::remove_all(dir_);
  }

  void BuildTable() {
    table_.service_name = "TunlabService";
    // The default instance fixes the request type of the entry, and the handler's static_cast
    // relies on it. The two must name the same message.
    table_.unary["Login"] = {&::LoginRequest::default_instance(),
                             [this](const rpc::CallContext& ctx, const google::protobuf::Message& m)
                                 -> util::Result<rpc::MessagePtr> {
                               Record(ctx);
                               const auto& req = static_cast<const ::LoginRequest&>(m);
                               if (req.token() == "bad") return util::Error::New("访问密钥无效");
                               if (req.token() == "later") {
                                 // The status code travels as the error's payload. The "bad"
                                 // branch carries none and so ends up as UNKNOWN.
                                 return util::Error::WithPayload(std::string("not yet"),
                                                                 rpc::StatusCode{rpc::kCodeUnimplemented});
                               }
                               return rpc::MessagePtr(std::make_unique<::Empty>());
                             }};
    table_.unary["UpdateTunnel"] = {&::TunnelUpdate::default_instance(),
                                    [](const rpc::CallContext&, const google::protobuf::Message& m)
                                        -> util::Result<rpc::MessagePtr> {
                                      auto reply = std::make_unique<::TunnelUpdate>(
                                          static_cast<const ::TunnelUpdate&>(m));
                                      // The changed id proves that the reply came from the handler
                                      // and is not the request echoed back: 41 goes in, 42 comes
                                      // out.
                                      reply->mutable_tunnel()->set_id(reply->tunnel().id() + 1);
                                      return rpc::MessagePtr(std::move(reply));
                                    }};
    table_.streams["StreamLog"] = {&::Empty::default_instance(), true, false,
                                   [this](const rpc::CallContext& ctx, const google::protobuf::Message&,
                                          rpc::MessageSink& sink) {
                                     Record(ctx);
                                     for (int i = 0; i < 3; ++i) {
                                       ::Log rec;
                                       rec.set_data("line " + std::to_string(i));
                                       // A failed Send means the client can no longer be reached,
                                       // so the handler stops and returns that error.
                                       if (util::Error err = sink.Send(rec)) return err;
                                     }
                                     return util::Error();
                                   }};
    // Sends until the client goes away, like a broadcast subscription.
    table_.streams["StreamStats"] = {&::Empty::default_instance(), true, false,
                                     [this](const rpc::CallContext&, const google::protobuf::Message&,
                                            rpc::MessageSink& sink) {
                                       // An empty error is false, so the loop runs while Send
                                       // succeeds and leaves the first failure in err.
                                       util::Error err;
                                       while (!(err = sink.Send(::StatsUpdate()))) std::this_thread::sleep_for(5ms);
                                       std::lock_guard lk(mu_);
                                       // The error is stored before the Close that wakes the test,
                                       // which could otherwise read it while still empty.
                                       stream_error_ = err;
                                       stream_ended_.Close();
                                       return err;
                                     }};
  }

  // Only the Login and StreamLog handlers call this, so Peer() tells nothing about the other
  // methods.
  void Record(const rpc::CallContext& ctx) {
    std::lock_guard lk(mu_);
    peer_ = ctx.peer_network;
  }
  std::string Peer() {
    std::lock_guard lk(mu_);
    return peer_;
  }

  std::string dir_;
  rpc::MethodTable table_;
  std::unique_ptr<GrpcService> service_;
  // Declared after service_ and table_, so it is destroyed before them; a registered service must
  // outlive its server.
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::TunlabService::Stub> stub_;

  // Guards peer_ and stream_error_, which are written on server threads and read by the test.
  std::mutex mu_;
  std::string peer_;
  util::Error stream_error_;
  util::Done stream_ended_;
};

TEST_F(GrpcServiceTest, UnaryCallsCarryTheUnixCallerAndTheirMessages) {
  grpc::ClientContext ctx;
  ::LoginRequest req;
  req.set_token("good");
  ::Empty resp;
  grpc::Status st = stub_->Login(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Peer(), "unix");

  // A ClientContext serves one call only, so the second call needs its own.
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

TEST_F(GrpcServiceTest, ErrorsBecomeStatuses) {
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
  // Logout exists in the stub but has no table entry, so the call must come back as UNIMPLEMENTED.
  EXPECT_EQ(stub_->Logout(&ctx, ::Empty(), &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GrpcServiceTest, StreamsDeliverEveryMessageThenEnd) {
  grpc::ClientContext ctx;
  auto reader = stub_->StreamLog(&ctx, ::Empty());
  ::Log rec;
  std::vector<std::string> lines;
  while (reader->Read(&rec)) lines.push_back(rec.data());
  // Read returns false both at a normal end and on failure; only the status from Finish tells them
  // apart.
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_EQ(Peer(), "unix");
}

TEST_F(GrpcServiceTest, ClientThatLeavesFailsTheNextSend) {
  {
    grpc::ClientContext ctx;
    auto reader = stub_->StreamStats(&ctx, ::Empty());
    ::StatsUpdate s;
    // Waiting for one message proves that the handler is running. If the call were cancelled
    // earlier, the handler might never start and stream_ended_ would never close.
    ASSERT_TRUE(reader->Read(&s));
    ctx.TryCancel();
  }
  // This must be an ASSERT, because stream_error_ has its final value only once the handler has
  // closed stream_ended_.
  ASSERT_TRUE(stream_ended_.WaitFor(5s));
  std::lock_guard lk(mu_);
  EXPECT_TRUE(stream_error_);
}

TEST(ToGrpcStatus, MapsCodesAndText) {
  EXPECT_TRUE(ToGrpcStatus(util::Error()).ok());
  // An error without a code becomes UNKNOWN, and its text keeps the whole chain, with the inner
  // "x" in the parentheses.
  grpc::Status plain = ToGrpcStatus(util::Errorf("隧道列表读取失败 ({})", util::Error::New("x")));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "隧道列表读取失败 (x)");
  // A code deep in the chain still counts.
  grpc::Status wrapped = ToGrpcStatus(
      util::Errorf("outer: {}", util::Error::WithPayload(std::string("inner"), rpc::StatusCode{rpc::kCodeUnimplemented})));
  // The code comes from the inner error while the message keeps the outer prefix, so wrapping an
  // error adds context without losing its code.
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(wrapped.error_message(), "outer: inner");
}

}  // namespace
}  // namespace tunlab::service
