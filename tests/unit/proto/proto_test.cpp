/*
 * Pins the wire format and the service surface of the generated protobuf and gRPC code. The
 * message tests compare against bytes written out by hand, so a renumbered field fails even where
 * encoding and decoding still agree with each other. The service tests check the descriptor first,
 * then let the generated stub call an in-process server whose PathRecorder notes the method paths.
 */
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "grpc_service.grpc.pb.h"
#include "grpc_service.pb.h"
#include "transport.pb.h"

namespace {

TEST(Schema, EmptyKeepAliveMessagesEncodeToZeroBytes) {
  for (const google::protobuf::Message* m : std::initializer_list<const google::protobuf::Message*>{
           &StateUpdate::default_instance(), &TunnelUpdate::default_instance(), &Log::default_instance()}) {
    SCOPED_TRACE(m->GetTypeName());
    // No field is set, so nothing is written. The reverse has to work too: zero bytes must parse
    // as a valid message.
    EXPECT_EQ(m->SerializeAsString(), "");
    std::unique_ptr<google::protobuf::Message> parsed(m->New());
    EXPECT_TRUE(parsed->ParseFromString(""));
  }
}

TEST(Schema, MuxControlBitsSurviveAsCombinedValue) {
  Mux mux;
  // The two bits combine to 6, which is no declared enumerator, so the value needs a cast and has
  // to pass through encoding unchanged.
  mux.set_ctl(static_cast<Mux_Control>(Mux_Control_Data | Mux_Control_Close));
  mux.set_id(7);
  const std::string wire = mux.SerializeAsString();
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0), followed by 6; 0x10 is the tag of field
  // 2, followed by 7.
  EXPECT_EQ(wire, std::string("\x08\x06\x10\x07", 4));

  Mux back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.ctl(), 6);
  // IsValid knows the declared values only, so it must not be used to filter incoming control
  // values: it would drop combinations like this one.
  EXPECT_FALSE(Mux_Control_IsValid(back.ctl()));
  EXPECT_EQ(Mux_Control_New, 1);
  EXPECT_EQ(TunnelUpdate_Action_Clear, 4);
}

TEST(Schema, UnknownFieldsAreSkipped) {
  // field 99 varint 1, field 100 bytes "xy", then Log.source (4) = "S"
  const std::string extra("\x98\x06\x01\xa2\x06\x02xy", 8);
  Log log;
  // The two-byte tags are varints: 99 << 3 | 0 is 792, or 0x98 0x06, and 100 << 3 | 2 is 802, or
  // 0xa2 0x06. The known field comes last, so it is found only if the parser skips the exact
  // length of both unknown ones.
  ASSERT_TRUE(log.ParseFromString(extra + std::string("\x22\x01S", 3)));
  EXPECT_EQ(log.source(), "S");

  Tunnel tunnel;
  // Here the unknown fields follow the known one, field 1 with value 5, and must not make the
  // parse fail.
  ASSERT_TRUE(tunnel.ParseFromString(std::string("\x08\x05", 2) + extra));
  EXPECT_EQ(tunnel.id(), 5);
}

TEST(Schema, TunnelFieldsKeepTheirNumbersWhateverTheOrder) {
  Tunnel t;
  // local_ip is set before status but has the higher number, so it must be encoded after it. The
  // tags are 6 << 3 | 2 = 0x32, 7 << 3 | 0 = 0x38 and 10 << 3 | 2 = 0x52, and the total is 3 + 2 +
  // 11 = 16 bytes. The literal is split before "e" because \x01 would otherwise take that letter
  // as another hex digit.
  t.set_extra("e");
  t.set_local_ip("127.0.0.1");
  t.set_status(3);
  // Encoding follows field numbers: 6, 7, 10.
  EXPECT_EQ(t.SerializeAsString(), std::string("\x32\x01"
                                               "e"
                                               "\x38\x03"
                                               "\x52\x09"
                                               "127.0.0.1",
                                               16));
}

TEST(Schema, ServiceHasSixteenMethodsWithoutPackage) {
  struct Want {
    const char* name;
    const char* input;
    const char* output;
    bool streaming;
  };
  // The order matters, since the loop below compares by index with the order of declaration in the
  // schema.
  const std::vector<Want> want{
      {"StreamLog", "Empty", "Log", true},
      {"StreamTunnels", "Empty", "TunnelUpdate", true},
      {"StreamUpdate", "Empty", "StateUpdate", true},
      {"StreamStats", "Empty", "StatsUpdate", true},
      {"Login", "LoginRequest", "Empty", false},
      {"Logout", "Empty", "Empty", false},
      {"UpdateTunnel", "TunnelUpdate", "TunnelUpdate", false},
      {"AuthTunnel", "TunnelAuthRequest", "Empty", false},
      {"ReloadTunnels", "Empty", "Empty", false},
      {"ReloadNodes", "ReloadNodesRequest", "Empty", false},
      {"ClearLog", "Empty", "Empty", false},
      {"Shutdown", "Empty", "Empty", false},
      {"CheckUpdate", "Empty", "SoftwareUpdate", false},
      {"ConfirmUpdate", "Empty", "Empty", false},
      {"UpdateConfig", "ServiceConfig", "Empty", false},
      {"OpenCWD", "Empty", "Empty", false},
  };
  // The bare name finds the service only while the schema has no package; a package would become
  // part of the full name and leave svc null.
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("TunlabService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "grpc_service.proto");
  EXPECT_EQ(svc->file()->package(), "");
  EXPECT_EQ(std::string(TunlabService::service_full_name()), "TunlabService");
  // Fatal on a mismatch, because the loop would read past the end of want if the schema had more
  // methods.
  ASSERT_EQ(svc->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].input);
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), want[i].streaming);
  }
}

// Answers every call UNIMPLEMENTED and records the path the client used.
class PathRecorder : public grpc::CallbackGenericService {
 public:
  // May run on a gRPC thread, hence the lock, which is released before the base class makes the
  // reactor that refuses the call.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lk(mu);
      paths.push_back(ctx->method());
    }
    return grpc::CallbackGenericService::CreateReactor(ctx);
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

TEST(Schema, GeneratedStubCallsFullMethodPaths) {
  PathRecorder recorder;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&recorder);
  // No listening port was added, so the in-process channel is the way in.
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = TunlabService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  Empty empty;
  {
    grpc::ClientContext ctx;
    LoginRequest req;
    EXPECT_EQ(stub->Login(&ctx, req, &empty).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    EXPECT_EQ(stub->OpenCWD(&ctx, empty, &empty).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub->StreamLog(&ctx, empty);
    Log log;
    // Read reports only that no message came; the status is available from Finish.
    EXPECT_FALSE(reader->Read(&log));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  server->Shutdown();
  std::lock_guard lk(recorder.mu);
  // The calls were made one after another, so the order of the paths is fixed.
  EXPECT_EQ(recorder.paths,
            (std::vector<std::string>{"/TunlabService/Login", "/TunlabService/OpenCWD", "/TunlabService/StreamLog"}));
}

}  // namespace
