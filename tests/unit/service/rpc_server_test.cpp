// The control handlers over a real Service against the fake tunnel service:
// caller kinds, tunnel actions, the node reload pace, UpdateConfig and the
// state stream.
#include "service/rpc_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc_service.grpc.pb.h"
#include "service/service.h"
#include "service/fake_service_fixture.h"
#include "service/stats.h"
#include "util/channel.h"
#include "util/crypto.h"

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "rpc-test-token-0123456789";

rpc::CallContext Caller(const char* kind) {
  rpc::CallContext ctx;
  ctx.peer_network = kind;
  return ctx;
}
const rpc::CallContext kUnix = Caller("unix");
const rpc::CallContext kTrusted = Caller("trusted");
const rpc::CallContext kRemote = Caller("remote-mgmt");

// A stream client that keeps what it receives and can be made to fail.
template <class T>
class Client final : public util::Sendable<T> {
 public:
  util::Error Send(const T& m) override {
    if (fail_.IsClosed()) return util::Error::New("client gone");
    got_.Send(m);
    return {};
  }
  T Next() {
    std::optional<T> m;
    EXPECT_EQ(got_.RecvFor(10s, m), util::RecvStatus::kOk);
    return m.value_or(T());
  }
  void Leave() { fail_.Close(); }

 private:
  util::Channel<T> got_{1000};
  util::Done fail_;
};

// A state-stream subscription on its own thread. Leaving takes effect at the
// next message, so the destructor sends one.
struct StateSubscription {
  // Returns once the subscriber is registered: the list sends its snapshot
  // first, and a broadcast before the registration would not reach it.
  StateSubscription(RpcServer& rpc, const rpc::CallContext& ctx)
      : rpc(rpc), before(rpc.Broadcasts().Size()),
        task([this, ctx] { result = this->rpc.StreamUpdate(ctx, ::Empty(), client); }) {
    EXPECT_TRUE(testing::Eventually([&] { return this->rpc.Broadcasts().Size() > before; }));
  }
  ~StateSubscription() {
    client.Leave();
    rpc.Broadcasts().Broadcast(::StateUpdate());
  }
  RpcServer& rpc;
  const std::size_t before;
  Client<::StateUpdate> client;
  util::Error result;
  std::jthread task;
};

class RpcServerTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    fake_->State({{"users", {{kToken, {{"id", 1}, {"name", "tester"}}}}},
                  {"tunnels",
                   {{{"id", 10}, {"node", 1}, {"name", "web"}, {"type", "tcp"}, {"local_ip", "127.0.0.1"},
                     {"local_port", 8080}, {"owner", kToken}},
                    {{"id", 11}, {"node", 2}, {"name", "ssh"}, {"type", "tcp"}, {"local_ip", "127.0.0.1"},
                     {"local_port", 22}, {"owner", kToken}}}},
                  {"configs", {{"10", "#fake: report start\n"}, {"11", "#fake: report start\n"}}}});
    MakeService();
  }

  RpcServer& Rpc() { return svc_->Rpc(); }
  void Login() { ASSERT_FALSE(svc_->Login(kToken, false)) << "login against the fake service"; }
  // Drives the main loop's supervisor pass at about its real pace.
  bool TickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      svc_->Tick(1);
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<std::vector<std::int64_t>> AutoStart() {
    std::shared_lock lk(cfg_->Mutex());
    return cfg_->AutoStartTunnels;
  }
};

TEST_F(RpcServerTest, MethodTableMatchesTheSchema) {
  const rpc::MethodTable& t = Rpc().Methods();
  const auto* service = ::Empty::descriptor()->file()->FindServiceByName("TunlabService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(t.service_name, service->full_name());
  ASSERT_EQ(t.unary.size() + t.streams.size(), static_cast<std::size_t>(service->method_count()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (m->server_streaming()) {
      ASSERT_TRUE(t.streams.contains(m->name())) << m->name();
      const auto& s = t.streams.at(m->name());
      EXPECT_TRUE(s.server_streams);
      EXPECT_FALSE(s.client_streams);
      EXPECT_EQ(s.request_prototype->GetDescriptor(), m->input_type()) << m->name();
    } else {
      ASSERT_TRUE(t.unary.contains(m->name())) << m->name();
      EXPECT_EQ(t.unary.at(m->name()).request_prototype->GetDescriptor(), m->input_type()) << m->name();
    }
  }
  // A request of the wrong type is an error, not a crash.
  auto wrong = t.unary.at("Login").handler(kUnix, ::Empty());
  EXPECT_FALSE(wrong.Ok());
}

TEST_F(RpcServerTest, LocalOnlyMethodsRefuseRemoteCallersAndChangeNothing) {
  auto denied = [](const util::Error& err) { return err.Text() == "method not available for remote management"; };
  EXPECT_TRUE(denied(Rpc().Login(kRemote, [] {
                         ::LoginRequest r;
                         r.set_token(kToken);
                         return r;
                       }()).Err()));
  EXPECT_FALSE(svc_->LoggedIn());
  EXPECT_EQ(Requests("user/info"), 0);
  EXPECT_TRUE(denied(Rpc().Shutdown(kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(Rpc().OpenCWD(kRemote, ::Empty()).Err()));
  EXPECT_FALSE(svc_->Stopping());
  Client<::StatsUpdate> stats;
  EXPECT_TRUE(denied(Rpc().StreamStats(kRemote, ::Empty(), stats)));

  // Both permissions on: the update methods get through to their (not yet
  // built) implementation, the rest stays refused.
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowUpdate = true;
    cfg_->RemoteManagementAllowConfig = true;
  }
  EXPECT_TRUE(denied(Rpc().Logout(kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(Rpc().StreamStats(kRemote, ::Empty(), stats)));
  util::Error check = Rpc().CheckUpdate(kRemote, ::Empty()).Err();
  ASSERT_TRUE(check.As<rpc::StatusCode>());
  EXPECT_EQ(check.As<rpc::StatusCode>()->code, rpc::kCodeUnimplemented);
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowUpdate = false;
  }
  EXPECT_TRUE(denied(Rpc().CheckUpdate(kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(Rpc().ConfirmUpdate(kRemote, ::Empty()).Err()));
}

TEST_F(RpcServerTest, WebUiCallerLogsInWithTheTrimmedKeyAndShutsDown) {
  ::LoginRequest req;
  req.set_token(" \t" + kToken + "\n");
  ASSERT_TRUE(Rpc().Login(kTrusted, req).Ok());
  EXPECT_TRUE(svc_->LoggedIn());
  EXPECT_EQ(svc_->Api().Token(), kToken);

  req.set_token("short");
  ASSERT_FALSE(Rpc().Logout(kTrusted, ::Empty()).Err());
  EXPECT_EQ(Rpc().Login(kUnix, req).Err().Text(), "访问密钥无效");

  ASSERT_TRUE(Rpc().Shutdown(kTrusted, ::Empty()).Ok());
  EXPECT_TRUE(svc_->Stopping());
}

TEST_F(RpcServerTest, UpdateTunnelSwitchesKnownTunnelsOnly) {
  Login();
  const auto before = AutoStart();
  auto update = [](std::int32_t id, bool enabled, ::TunnelUpdate_Action action = ::TunnelUpdate_Action_Update) {
    ::TunnelUpdate u;
    u.set_action(action);
    u.mutable_tunnel()->set_id(id);
    u.mutable_tunnel()->set_enabled(enabled);
    return u;
  };
  for (const ::TunnelUpdate& bad :
       {::TunnelUpdate(), update(999, true), update(0, false, ::TunnelUpdate_Action_Delete),
        update(10, true, ::TunnelUpdate_Action_Unknown), update(10, true, ::TunnelUpdate_Action_Clear),
        update(10, true, static_cast<::TunnelUpdate_Action>(42))}) {
    EXPECT_EQ(Rpc().UpdateTunnel(kRemote, bad).Err().Text(), "invalid arguement") << bad.DebugString();
  }
  EXPECT_EQ(AutoStart(), before);

  // Remote management may switch tunnels too.
  ASSERT_TRUE(Rpc().UpdateTunnel(kRemote, update(10, true)).Ok());
  EXPECT_EQ(AutoStart(), std::vector<std::int64_t>{10});
  {
    std::shared_lock lk(svc_->TunnelsLock());
    EXPECT_TRUE(svc_->Tunnels().at(10)->GetEnabled());
    EXPECT_FALSE(svc_->Tunnels().at(11)->GetEnabled());
  }
  ASSERT_TRUE(Rpc().UpdateTunnel(kUnix, update(10, false)).Ok());
  EXPECT_EQ(AutoStart(), std::vector<std::int64_t>{});
}

TEST_F(RpcServerTest, AddEditDeleteUseTheApiAndReload) {
  Login();
  ::TunnelUpdate add;
  add.set_action(::TunnelUpdate_Action_Add);
  add.mutable_tunnel()->set_node(1);
  add.mutable_tunnel()->set_name("new");
  auto created = Rpc().UpdateTunnel(kUnix, add);
  ASSERT_TRUE(created.Ok()) << created.Err().Text();
  EXPECT_EQ(created->action(), ::TunnelUpdate_Action_Unknown);
  const std::int32_t id = created->tunnel().id();
  ASSERT_NE(id, 0);
  {
    std::shared_lock lk(svc_->TunnelsLock());
    EXPECT_TRUE(svc_->Tunnels().contains(id));
  }

  ::TunnelUpdate del;
  del.set_action(::TunnelUpdate_Action_Delete);
  del.mutable_tunnel()->set_id(id);
  ASSERT_TRUE(Rpc().UpdateTunnel(kUnix, del).Ok());
  {
    std::shared_lock lk(svc_->TunnelsLock());
    EXPECT_FALSE(svc_->Tunnels().contains(id));
  }

  // An API refusal is the call's error, unchanged.
  ::TunnelUpdate edit;
  edit.set_action(::TunnelUpdate_Action_Edit);
  edit.mutable_tunnel()->set_id(4242);
  util::Error err = Rpc().UpdateTunnel(kUnix, edit).Err();
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.As<api::ApiError>());
  EXPECT_EQ(err.As<api::ApiError>()->Code, 404);
}

TEST_F(RpcServerTest, EditRestartsAnEnabledTunnel) {
  Login();
  ::TunnelUpdate on;
  on.set_action(::TunnelUpdate_Action_Update);
  on.mutable_tunnel()->set_id(10);
  on.mutable_tunnel()->set_enabled(true);
  ASSERT_TRUE(Rpc().UpdateTunnel(kUnix, on).Ok());
  std::shared_ptr<Tunnel> t;
  {
    std::shared_lock lk(svc_->TunnelsLock());
    t = svc_->Tunnels().at(10);
  }
  ASSERT_TRUE(TickUntil([&] { return t->GetState() == ::Tunnel_State_RUNNING; }));

  fake_->Admin("DELETE", "/admin/requests");
  ::TunnelUpdate edit;
  edit.set_action(::TunnelUpdate_Action_Edit);
  edit.mutable_tunnel()->set_id(10);
  edit.mutable_tunnel()->set_note("moved port");
  edit.mutable_tunnel()->set_local_port(9090);
  ASSERT_TRUE(Rpc().UpdateTunnel(kUnix, edit).Ok());
  EXPECT_EQ(Requests("tunnel/edit"), 1);
  EXPECT_EQ(Requests("tunnel/migrate"), 0);
  EXPECT_EQ(t->Message().local_port(), 9090);
  // The restart fetches the configuration again.
  ASSERT_TRUE(TickUntil([&] { return Requests("tunnel/config") > 0 && t->GetState() == ::Tunnel_State_RUNNING; }));
}

TEST_F(RpcServerTest, ReloadNodesKeepsItsPaceUnlessForced) {
  ::ReloadNodesRequest plain;
  EXPECT_EQ(Rpc().ReloadNodes(kUnix, plain).Err().Text(), "用户未登录");
  EXPECT_EQ(Rpc().ReloadTunnels(kUnix, ::Empty()).Err().Text(), "用户未登录");
  Login();
  fake_->Admin("DELETE", "/admin/requests");
  ASSERT_TRUE(Rpc().ReloadNodes(kRemote, plain).Ok());
  ASSERT_TRUE(Rpc().ReloadNodes(kUnix, plain).Ok());
  EXPECT_EQ(Requests("nodes"), 1);
  EXPECT_EQ(Requests("user/info"), 1);
  ::ReloadNodesRequest forced;
  forced.set_force(true);
  ASSERT_TRUE(Rpc().ReloadNodes(kUnix, forced).Ok());
  ASSERT_TRUE(Rpc().ReloadNodes(kUnix, forced).Ok());
  EXPECT_EQ(Requests("nodes"), 3);
}

TEST_F(RpcServerTest, FailedNodeReloadIsRetriedAtTheNextCall) {
  Login();
  fake_->Admin("DELETE", "/admin/requests");
  fake_->Script({{"path", "nodes"}, {"status", 500}, {"json", {{"code", 503}, {"msg", "维护中"}}}, {"times", 1}});
  ::ReloadNodesRequest plain;
  util::Error err = Rpc().ReloadNodes(kUnix, plain).Err();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("节点列表读取失败"), std::string::npos) << err.Text();
  ASSERT_TRUE(Rpc().ReloadNodes(kUnix, plain).Ok());
  EXPECT_EQ(Requests("nodes"), 2);
}

TEST_F(RpcServerTest, StateStreamStartsWithEverythingThenOnePartEach) {
  StateSubscription sub(Rpc(), kRemote);
  const ::StateUpdate first = sub.client.Next();
  EXPECT_TRUE(first.has_user() && first.has_nodes() && first.has_config() && first.has_update() &&
              first.has_notifications());
  EXPECT_EQ(first.user().status(), ::User_Status_NoLogin);

  Rpc().BroadcastUser();
  const ::StateUpdate user = sub.client.Next();
  EXPECT_TRUE(user.has_user());
  EXPECT_FALSE(user.has_nodes() || user.has_config() || user.has_update() || user.has_notifications());
  Rpc().BroadcastConfig();
  EXPECT_TRUE(sub.client.Next().has_config());
}

TEST_F(RpcServerTest, RemoteUpdateConfigLeavesRemoteManagementAlone) {
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowConfig = false;
    cfg_->ApiProxy = "system";
  }
  ::ServiceConfig req = svc_->ConfigProto();
  req.set_bypass_proxy(true);
  req.set_frpc_log_level("debug");
  req.set_remote_management(true);
  req.set_remote_management_key("remote password");
  EXPECT_EQ(Rpc().UpdateConfig(kRemote, req).Err().Text(), "method not available for remote management");
  EXPECT_EQ(svc_->ConfigProto().frpc_log_level(), "info");

  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowConfig = true;
  }
  StateSubscription sub(Rpc(), kUnix);
  sub.client.Next();
  ASSERT_TRUE(Rpc().UpdateConfig(kRemote, req).Ok());
  const ::StateUpdate got = sub.client.Next();
  ASSERT_TRUE(got.has_config());
  EXPECT_EQ(got.config().frpc_log_level(), "debug");
  EXPECT_TRUE(got.config().bypass_proxy());
  EXPECT_FALSE(got.config().remote_management());
  EXPECT_EQ(got.config().remote_management_key(), "");

  // Saved to config.json, like every change.
  auto reloaded = config::LoadConfig((dir_ / "config.json").string(), false);
  ASSERT_TRUE(reloaded.Ok());
  EXPECT_EQ((*reloaded)->FrpcLogLevel, "debug");
  EXPECT_EQ((*reloaded)->ApiProxy, "");

  ASSERT_TRUE(Rpc().UpdateConfig(kTrusted, req).Ok());
  std::shared_lock lk(cfg_->Mutex());
  EXPECT_TRUE(cfg_->RemoteManagement);
  EXPECT_EQ(cfg_->RemoteManagementKey, util::DeriveRemoteMgmtKey("remote password"));
}

TEST_F(RpcServerTest, StatsStreamIsLocalAndStartsWithTheHistory) {
  Client<::StatsUpdate> stats;
  stats.Leave();  // fails on the first message: the history's one empty sample
  EXPECT_EQ(Rpc().StreamStats(kUnix, ::Empty(), stats).Text(), "client gone");
}

}  // namespace
}  // namespace tunlab::service
