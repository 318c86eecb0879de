// The control handlers over a real Service against the fake tunnel service:
// caller kinds, tunnel actions, the node reload pace, UpdateConfig and the
// state stream.
#include "service/rpc_server.h"
#include "embed/resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc_service.grpc.pb.h"
#include "service/fake_service_fixture.h"
#include "service/service.h"
#include "service/service_config.h"
#include "service/stats.h"
#include "service/updater.h"
#include "status.pb.h"
#include "util/channel.h"
#include "util/crypto.h"

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

// Exercises the control methods by name through the method table, with a caller kind that decides
// what is allowed. A permitted call reaches its handler, which acts on a real service backed by
// the fake API; the tests then look at the reply, the service's state and the requests the API
// saw. Streams are read through a client that stores messages, and a subscription runs the state
// stream on a thread of its own. The fixture makes a new service for each test but does not log
// in, so tests that need the tunnel table do that first.
const std::string kToken = "rpc-test-token-0123456789";

// Sets nothing but the network kind; the other context fields keep their defaults, so the kind
// alone decides how the caller is treated.
rpc::CallContext caller(const char* kind) {
  rpc::CallContext ctx;
  ctx.peer_network = kind;
  return ctx;
}
const rpc::CallContext kUnix = caller("unix");
const rpc::CallContext kTrusted = caller("trusted");
const rpc::CallContext kRemote = caller("remote-mgmt");

// Calls go through the method table, as every transport's do.
template <class Resp = ::Empty, class Req>
util::Result<Resp> callMethod(RpcServer& rpc, const char* name, const rpc::CallContext& ctx, const Req& req) {
  // An unknown name becomes an error, and so does a refusal or a handler's failure. A successful
  // call without a reply message yields a default Resp. Resp has to be the method's own response
  // type, since CopyFrom does not convert between message types.
  const rpc::MethodTable& t = rpc.Methods();
  const rpc::Method* m = t.Find(name);
  if (!m) return util::Error::New("no such method");
  auto got = t.CallUnary(*m, ctx, req);
  if (!got) return got.Err();
  Resp out;
  if (*got) out.CopyFrom(**got);
  return out;
}

template <class Out>
util::Error callStream(RpcServer& rpc, const char* name, const rpc::CallContext& ctx, util::Sendable<Out>& out) {
  // Turns the table's untyped messages back into Out for the typed client. The cast to a reference
  // throws if the method streams another type, so a wrong Out cannot pass unnoticed.
  struct Sink final : rpc::MessageSink {
    explicit Sink(util::Sendable<Out>& o) : out(o) {}
    util::Error Send(const google::protobuf::Message& m) override { return out.Send(dynamic_cast<const Out&>(m)); }
    util::Sendable<Out>& out;
  } sink(out);
  // The name must be one the table knows, as the lookup is dereferenced directly. The call blocks
  // until the stream ends and returns the error that ended it.
  const rpc::MethodTable& t = rpc.Methods();
  return t.CallStream(*t.Find(name), ctx, ::Empty(), sink);
}

// A stream client that keeps what it receives and can be made to fail.
template <class T>
class Client final : public util::Sendable<T> {
 public:
  util::Error Send(const T& m) override {
    // Checked before storing, so after Leave the next message is dropped and its sender gets the
    // error, which is how a handler learns that the client is gone.
    if (fail_.IsClosed()) return util::Error::New("client gone");
    got_.Send(m);
    return {};
  }
  // A wait of more than 10 s fails the test but still returns, with a default message. Loops over
  // Next can tell that case by its zero size.
  T Next() {
    std::optional<T> m;
    EXPECT_EQ(got_.RecvFor(10s, m), util::RecvStatus::kOk);
    return m.value_or(T());
  }
  void Leave() { fail_.Close(); }

 private:
  // Room for 1000 messages, so a test need not read each one as it arrives.
  util::Channel<T> got_{1000};
  util::Done fail_;
};

// A state-stream subscription on its own thread. Leaving takes effect at the
// next message, so the destructor sends one.
struct StateSubscription {
  // Returns once the subscriber is registered: the list sends its snapshot
  // first, and a broadcast before the registration would not reach it.
  StateSubscription(RpcServer& rpc, const rpc::CallContext& ctx)
      : rpc(rpc),
        before(rpc.Broadcasts().Size()),
        task([this, ctx] { result = callStream(this->rpc, "StreamUpdate", ctx, client); }) {
    // The count was read before the thread started, so a larger one means this subscription has
    // been added. It relies on no other subscriber coming or going meanwhile.
    EXPECT_TRUE(testing::Eventually([&] { return this->rpc.Broadcasts().Size() > before; }));
  }
  ~StateSubscription() {
    // The order matters: with the client closed first, the empty update is refused and the handler
    // returns. Sent the other way round, the update could be accepted and the thread would go on
    // waiting for another.
    client.Leave();
    rpc.Broadcasts().Broadcast(::StateUpdate());
  }
  RpcServer& rpc;
  const std::size_t before;
  Client<::StateUpdate> client;
  util::Error result;
  // Has to stay the last member. Members are built in order, so the count, client and result exist
  // before the thread uses them; they are destroyed in reverse, so the jthread joins while they
  // are still alive.
  std::jthread task;
};

class RpcServerTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // Tunnel 10 is on node 1 and tunnel 11 on node 2. Both carry a configuration that makes the
    // fake frpc report a start, so an enabled one can reach RUNNING.
    fake_->State(testing::FakeCatalogue(kToken, "tester")
                     .Tunnel(10, 1, "web", "tcp", 8080, "#fake: report start\n")
                     .Tunnel(11, 2, "ssh", "tcp", 22, "#fake: report start\n")
                     .State());
    makeService();
  }

  RpcServer& rpc() { return svc_->Rpc(); }
  template <class Resp = ::Empty, class Req>
  util::Result<Resp> call(const char* name, const rpc::CallContext& ctx, const Req& req) {
    return callMethod<Resp>(rpc(), name, ctx, req);
  }
  template <class Out>
  util::Error callStream(const char* name, const rpc::CallContext& ctx, util::Sendable<Out>& out) {
    // The qualifier is needed because this member hides the free function of the same name.
    return service::callStream(rpc(), name, ctx, out);
  }
  void login() { ASSERT_FALSE(svc_->Login(kToken, false)) << "login against the fake service"; }
  // Copies the list out under the lock, so callers can compare it later without holding the mutex.
  // An unset list and an empty one stay distinct.
  std::optional<std::vector<std::int64_t>> autoStart() {
    std::shared_lock lk(cfg_->Mutex());
    return cfg_->AutoStartTunnels;
  }
};

TEST_F(RpcServerTest, MethodTableMatchesTheSchema) {
  const rpc::MethodTable& t = rpc().Methods();
  EXPECT_EQ(t.ServiceName(), "TunlabService");
  // The generated code offers no direct handle here, so each service is found through the schema
  // file of a message defined beside it.
  const google::protobuf::ServiceDescriptor* services[] = {
      ::Empty::descriptor()->file()->FindServiceByName("TunlabService"),
      ::DaemonStatus::descriptor()->file()->FindServiceByName("TunlabStatus"),
  };
  EXPECT_EQ(t.Services(), (std::vector<std::string>{"TunlabService", "TunlabStatus"}));
  std::size_t rows = 0;
  for (const auto* service : services) {
    ASSERT_NE(service, nullptr);
    rows += static_cast<std::size_t>(service->method_count());
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      const rpc::Method* row = t.Find(service->full_name(), m->name());
      ASSERT_NE(row, nullptr) << m->full_name();
      EXPECT_EQ(row->Streams(), m->server_streaming()) << m->full_name();
      EXPECT_FALSE(m->client_streaming()) << m->full_name();
      EXPECT_EQ(row->request_prototype->GetDescriptor(), m->input_type()) << m->full_name();
    }
  }
  // Each schema method was found above; equal counts also rule out a table row that the schema
  // lacks.
  EXPECT_EQ(t.Methods().size(), rows);
  // A request of the wrong type is an error, not a crash.
  auto wrong = t.CallUnary(*t.Find("Login"), kUnix, ::Empty());
  EXPECT_FALSE(wrong.Ok());
}

// What a caller that is not local gets for one method. Both permissions are switched together, so
// a row does not say which of the two opens a method.
struct RuleCase {
  const char* method;
  bool remote_plain;      // remote caller, both permissions off
  bool remote_permitted;  // remote caller, both permissions on
};

// Local callers may use everything; this is what everyone else gets.
const std::vector<RuleCase> kRules = {
    {"StreamLog", true, true},     {"StreamTunnels", true, true},  {"StreamUpdate", true, true},
    {"StreamStats", false, false}, {"Login", false, false},        {"Logout", false, false},
    {"UpdateTunnel", true, true},  {"AuthTunnel", true, true},     {"ReloadTunnels", true, true},
    {"ReloadNodes", true, true},   {"ClearLog", true, true},       {"Shutdown", false, false},
    {"CheckUpdate", false, true},  {"ConfirmUpdate", false, true}, {"UpdateConfig", false, true},
    {"OpenCWD", false, false},
};

TEST_F(RpcServerTest, CallerRulesFollowTheKindAndThePermissions) {
  const rpc::MethodTable& t = rpc().Methods();
  for (bool permitted : {false, true}) {
    cfg_->Mutate([&](config::Config& c) { c.RemoteManagementAllowConfig = c.RemoteManagementAllowUpdate = permitted; });
    // Only the kind's name counts; no peer information is not local either.
    for (const char* kind : {"unix", "trusted", "pipe", "remote-mgmt", "", "tcp", "Unix"}) {
      // IsLocal decides which kinds count as local, and CheckCaller has to agree with it. For a
      // caller that is not local, CheckUpdate is refused at first and allowed once permitted is
      // true, while Login is refused both times.
      const bool local = caller(kind).IsLocal();
      for (const auto& r : kRules) {
        const bool allowed = local || (permitted ? r.remote_permitted : r.remote_plain);
        util::Error err = t.CheckCaller(*t.Find(r.method), caller(kind));
        // An empty error means the call is allowed, hence the negation.
        EXPECT_EQ(!err, allowed) << "kind '" << kind << "' " << r.method << " permitted=" << permitted;
        if (err) {
          EXPECT_EQ(err.Text(), "method not available for remote management");
        }
      }
    }
  }
  // The two permissions are separate.
  cfg_->Mutate([](config::Config& c) {
    c.RemoteManagementAllowConfig = true;
    c.RemoteManagementAllowUpdate = false;
  });
  // With only the config permission on, UpdateConfig gives no error and CheckUpdate does.
  EXPECT_FALSE(t.CheckCaller(*t.Find("UpdateConfig"), kRemote));
  EXPECT_TRUE(t.CheckCaller(*t.Find("CheckUpdate"), kRemote));
}

TEST_F(RpcServerTest, LocalOnlyMethodsRefuseRemoteCallersAndChangeNothing) {
  auto denied = [](const util::Error& err) { return err.Text() == "method not available for remote management"; };
  EXPECT_TRUE(denied(call("Login", kRemote,
                          [] {
                            ::LoginRequest r;
                            r.set_token(kToken);
                            return r;
                          }())
                         .Err()));
  EXPECT_FALSE(svc_->LoggedIn());
  // The refusal comes before the handler runs: the key is valid, yet the API never saw it.
  EXPECT_EQ(requests("user/info"), 0);
  EXPECT_TRUE(denied(call("Shutdown", kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(call("OpenCWD", kRemote, ::Empty()).Err()));
  EXPECT_FALSE(svc_->Stopping());
  Client<::StatsUpdate> stats;
  EXPECT_TRUE(denied(callStream("StreamStats", kRemote, stats)));

  // Both permissions on: the update methods get through, the rest stays refused.
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowUpdate = true;
    cfg_->RemoteManagementAllowConfig = true;
  }
  EXPECT_TRUE(denied(call("Logout", kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(callStream("StreamStats", kRemote, stats)));
  ASSERT_FALSE(embed::Init());  // the update answer's signing key
  auto check = call<::SoftwareUpdate>("CheckUpdate", kRemote, ::Empty());
  ASSERT_TRUE(check) << check.Err().Text();
  EXPECT_EQ(check->status(), ::SoftwareUpdate_Status_NoUpdate);
  // This error comes from the updater, not from the caller check, so the call did reach its
  // handler; there is just no update to confirm.
  EXPECT_EQ(call("ConfirmUpdate", kRemote, ::Empty()).Err().Text(), kErrUpdateState);
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowUpdate = false;
  }
  // The config permission is still on here, so it alone does not open the update methods.
  EXPECT_TRUE(denied(call<::SoftwareUpdate>("CheckUpdate", kRemote, ::Empty()).Err()));
  EXPECT_TRUE(denied(call("ConfirmUpdate", kRemote, ::Empty()).Err()));
}

TEST_F(RpcServerTest, WebUiCallerLogsInWithTheTrimmedKeyAndShutsDown) {
  ::LoginRequest req;
  req.set_token(" \t" + kToken + "\n");
  ASSERT_TRUE(call("Login", kTrusted, req).Ok());
  EXPECT_TRUE(svc_->LoggedIn());
  // The key kept by the service is the trimmed one, without the blanks sent around it.
  EXPECT_EQ(svc_->AccessKey(), kToken);

  req.set_token("short");
  // Logged out first, so that the short key meets a service with no user and its refusal is about
  // the key alone.
  ASSERT_FALSE(call("Logout", kTrusted, ::Empty()).Err());
  EXPECT_EQ(call("Login", kUnix, req).Err().Text(), "访问密钥无效");

  ASSERT_TRUE(call("Shutdown", kTrusted, ::Empty()).Ok());
  EXPECT_TRUE(svc_->Stopping());
}

TEST_F(RpcServerTest, UpdateTunnelSwitchesKnownTunnelsOnly) {
  login();
  const auto before = autoStart();
  auto update = [](std::int32_t id, bool enabled, ::TunnelUpdate_Action action = ::TunnelUpdate_Action_Update) {
    ::TunnelUpdate u;
    u.set_action(action);
    u.mutable_tunnel()->set_id(id);
    u.mutable_tunnel()->set_enabled(enabled);
    return u;
  };
  // In turn: no action or tunnel, an id not in the table, a delete without an id, two actions that
  // a client may not send, and a number outside the enum. The error text is compared exactly,
  // spelling included.
  for (const ::TunnelUpdate& bad :
       {::TunnelUpdate(), update(999, true), update(0, false, ::TunnelUpdate_Action_Delete),
        update(10, true, ::TunnelUpdate_Action_Unknown), update(10, true, ::TunnelUpdate_Action_Clear),
        update(10, true, static_cast<::TunnelUpdate_Action>(42))}) {
    EXPECT_EQ(call<::TunnelUpdate>("UpdateTunnel", kRemote, bad).Err().Text(), "invalid arguement")
        << bad.DebugString();
  }
  // None of the refused updates may leave a trace in the saved auto-start list.
  EXPECT_EQ(autoStart(), before);

  // Remote management may switch tunnels too.
  ASSERT_TRUE(call<::TunnelUpdate>("UpdateTunnel", kRemote, update(10, true)).Ok());
  // Switching a tunnel on also records its id for auto-start, and switching it off below removes
  // it.
  EXPECT_EQ(autoStart(), std::vector<std::int64_t>{10});
  {
    EXPECT_TRUE(svc_->Tunnels().Find(10)->GetEnabled());
    EXPECT_FALSE(svc_->Tunnels().Find(11)->GetEnabled());
  }
  ASSERT_TRUE(call<::TunnelUpdate>("UpdateTunnel", kUnix, update(10, false)).Ok());
  // The list is now set but empty, which is not the same as unset.
  EXPECT_EQ(autoStart(), std::vector<std::int64_t>{});
}

TEST_F(RpcServerTest, AddEditDeleteUseTheApiAndReload) {
  login();
  ::TunnelUpdate add;
  add.set_action(::TunnelUpdate_Action_Add);
  add.mutable_tunnel()->set_node(1);
  add.mutable_tunnel()->set_name("new");
  auto created = call<::TunnelUpdate>("UpdateTunnel", kUnix, add);
  ASSERT_TRUE(created.Ok()) << created.Err().Text();
  // The reply is not an echo of the request: its action is Unknown, and it carries the id the API
  // gave the new tunnel. The table holds that id as soon as the call returns.
  EXPECT_EQ(created->action(), ::TunnelUpdate_Action_Unknown);
  const std::int32_t id = created->tunnel().id();
  ASSERT_NE(id, 0);
  { EXPECT_TRUE(svc_->Tunnels().Find(id)); }

  ::TunnelUpdate del;
  del.set_action(::TunnelUpdate_Action_Delete);
  del.mutable_tunnel()->set_id(id);
  ASSERT_TRUE(call<::TunnelUpdate>("UpdateTunnel", kUnix, del).Ok());
  { EXPECT_FALSE(svc_->Tunnels().Find(id)); }

  // An API refusal is the call's error, unchanged.
  ::TunnelUpdate edit;
  edit.set_action(::TunnelUpdate_Action_Edit);
  // An edit of an id the table lacks still goes to the API, unlike the plain update of 999 in the
  // test above, and the API answers 404. The typed error must survive the way back through the
  // method table.
  edit.mutable_tunnel()->set_id(4242);
  util::Error err = call<::TunnelUpdate>("UpdateTunnel", kUnix, edit).Err();
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.As<api::ApiError>());
  EXPECT_EQ(err.As<api::ApiError>()->Code, 404);
}

TEST_F(RpcServerTest, EditRestartsAnEnabledTunnel) {
  login();
  ::TunnelUpdate on;
  on.set_action(::TunnelUpdate_Action_Update);
  on.mutable_tunnel()->set_id(10);
  on.mutable_tunnel()->set_enabled(true);
  ASSERT_TRUE(call<::TunnelUpdate>("UpdateTunnel", kUnix, on).Ok());
  std::shared_ptr<Tunnel> t;
  { t = svc_->Tunnels().Find(10); }
  ASSERT_TRUE(tickUntil([&] { return t->GetState() == ::Tunnel_State_RUNNING; }));

  // Clears the request log, so the counts below cover only the edit and the restart it causes.
  fake_->Admin("DELETE", "/admin/requests");
  ::TunnelUpdate edit;
  edit.set_action(::TunnelUpdate_Action_Edit);
  edit.mutable_tunnel()->set_id(10);
  edit.mutable_tunnel()->set_note("moved port");
  edit.mutable_tunnel()->set_local_port(9090);
  ASSERT_TRUE(call<::TunnelUpdate>("UpdateTunnel", kUnix, edit).Ok());
  EXPECT_EQ(requests("tunnel/edit"), 1);
  // The edit names no node, so the tunnel is not moved to another one.
  EXPECT_EQ(requests("tunnel/migrate"), 0);
  // Read through the pointer taken before the edit: the reload updates the existing tunnel object
  // and does not replace it.
  EXPECT_EQ(t->Message().local_port(), 9090);
  // The restart fetches the configuration again.
  ASSERT_TRUE(tickUntil([&] { return requests("tunnel/config") > 0 && t->GetState() == ::Tunnel_State_RUNNING; }));
}

TEST_F(RpcServerTest, ReloadNodesKeepsItsPaceUnlessForced) {
  ::ReloadNodesRequest plain;
  EXPECT_EQ(call("ReloadNodes", kUnix, plain).Err().Text(), "用户未登录");
  EXPECT_EQ(call("ReloadTunnels", kUnix, ::Empty()).Err().Text(), "用户未登录");
  login();
  fake_->Admin("DELETE", "/admin/requests");
  // The first plain call reloads, even right after a login, and asks for the user info too. The
  // second succeeds without a request, though it comes from another caller, so the pace is shared
  // by all callers.
  ASSERT_TRUE(call("ReloadNodes", kRemote, plain).Ok());
  ASSERT_TRUE(call("ReloadNodes", kUnix, plain).Ok());
  EXPECT_EQ(requests("nodes"), 1);
  EXPECT_EQ(requests("user/info"), 1);
  ::ReloadNodesRequest forced;
  forced.set_force(true);
  // Forced calls skip the pace even back to back: one request from before plus two makes three.
  ASSERT_TRUE(call("ReloadNodes", kUnix, forced).Ok());
  ASSERT_TRUE(call("ReloadNodes", kUnix, forced).Ok());
  EXPECT_EQ(requests("nodes"), 3);
}

TEST_F(RpcServerTest, FailedNodeReloadIsRetriedAtTheNextCall) {
  login();
  fake_->Admin("DELETE", "/admin/requests");
  // Fails one request only, so the call after it gets a normal answer.
  fake_->Script({{"path", "nodes"}, {"status", 500}, {"json", {{"code", 503}, {"msg", "维护中"}}}, {"times", 1}});
  ::ReloadNodesRequest plain;
  util::Error err = call("ReloadNodes", kUnix, plain).Err();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("节点列表读取失败"), std::string::npos) << err.Text();
  ASSERT_TRUE(call("ReloadNodes", kUnix, plain).Ok());
  // Two requests for two plain calls: a failed reload does not start the waiting time, otherwise
  // the second call would have been answered without asking the API.
  EXPECT_EQ(requests("nodes"), 2);
}

TEST_F(RpcServerTest, StateStreamStartsWithEverythingThenOnePartEach) {
  StateSubscription sub(rpc(), kRemote);
  // The snapshot holds all five parts even before a login; later messages carry just the part that
  // changed.
  const ::StateUpdate first = sub.client.Next();
  EXPECT_TRUE(first.has_user() && first.has_nodes() && first.has_config() && first.has_update() &&
              first.has_notifications());
  EXPECT_EQ(first.user().status(), ::User_Status_NoLogin);

  rpc().BroadcastUser();
  const ::StateUpdate user = sub.client.Next();
  EXPECT_TRUE(user.has_user());
  EXPECT_FALSE(user.has_nodes() || user.has_config() || user.has_update() || user.has_notifications());
  rpc().BroadcastConfig();
  EXPECT_TRUE(sub.client.Next().has_config());
}

TEST_F(RpcServerTest, RemoteUpdateConfigLeavesRemoteManagementAlone) {
  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowConfig = false;
    // A value other than empty, so that the bypass_proxy setting below has something to clear.
    cfg_->ApiProxy = "system";
  }
  ::ServiceConfig req = ConfigProto(*cfg_);
  req.set_bypass_proxy(true);
  req.set_frpc_log_level("debug");
  req.set_remote_management(true);
  req.set_remote_management_key("remote password");
  EXPECT_EQ(call("UpdateConfig", kRemote, req).Err().Text(), "method not available for remote management");
  // The refused call changed nothing; the level is still the one from before.
  EXPECT_EQ(ConfigProto(*cfg_).frpc_log_level(), "info");

  {
    std::unique_lock lk(cfg_->Mutex());
    cfg_->RemoteManagementAllowConfig = true;
  }
  StateSubscription sub(rpc(), kUnix);
  // Takes the snapshot off the queue, so the next message is the one the update causes.
  sub.client.Next();
  ASSERT_TRUE(call("UpdateConfig", kRemote, req).Ok());
  const ::StateUpdate got = sub.client.Next();
  ASSERT_TRUE(got.has_config());
  EXPECT_EQ(got.config().frpc_log_level(), "debug");
  EXPECT_TRUE(got.config().bypass_proxy());
  // The request asked for remote management and a new key. From a remote caller both are passed
  // over without an error, while the other settings take effect.
  EXPECT_FALSE(got.config().remote_management());
  EXPECT_EQ(got.config().remote_management_key(), "");

  // Saved to config.json, like every change.
  auto reloaded = config::LoadConfig((dir_ / "config.json").string(), false);
  ASSERT_TRUE(reloaded.Ok());
  EXPECT_EQ((*reloaded)->FrpcLogLevel, "debug");
  // Bypassing the proxy is stored as an empty proxy setting in place of "system".
  EXPECT_EQ((*reloaded)->ApiProxy, "");

  // The same request from a local caller does change remote management. The password is stored in
  // derived form, not as it was sent.
  ASSERT_TRUE(call("UpdateConfig", kTrusted, req).Ok());
  std::shared_lock lk(cfg_->Mutex());
  EXPECT_TRUE(cfg_->RemoteManagement);
  EXPECT_EQ(cfg_->RemoteManagementKey, util::DeriveRemoteMgmtKey("remote password"));
}

// Turning automatic updates off stops a running download, leaves no file
// behind and tells the state stream.
TEST_F(RpcServerTest, TurningUpdatesOffCancelsTheDownloadAndCleansUp) {
  ASSERT_FALSE(embed::Init());
  // A large file at a limited rate, so that the download is still running when the test turns
  // updates off.
  fake_->State({{"updates",
                 {{"tasks",
                   {{{"ver", "2.0.0"},
                     {"name", "frpc"},
                     {"type", "bin"},
                     {"target", "__frpc__"},
                     {"content_text", std::string(400000, 'z')},
                     {"serve", {{"rate", 40000}}}}}}}}});
  auto checked = call<::SoftwareUpdate>("CheckUpdate", kUnix, ::Empty());
  ASSERT_TRUE(checked) << checked.Err().Text();
  EXPECT_EQ(checked->status(), ::SoftwareUpdate_Status_Downloading);
  EXPECT_EQ(checked->download_total(), 400000u);
  // Not ready yet: nothing to confirm.
  EXPECT_EQ(call("ConfirmUpdate", kUnix, ::Empty()).Err().Text(), kErrUpdateState);

  StateSubscription sub(rpc(), kUnix);
  sub.client.Next();  // the snapshot
  ::ServiceConfig req = ConfigProto(*cfg_);
  // An interval of 0 is how automatic updates are turned off.
  req.set_update_interval(0);
  ASSERT_TRUE(call("UpdateConfig", kUnix, req).Ok());
  // Checked directly after the call without waiting: the download has ended and its partial file
  // is gone by the time UpdateConfig returns.
  EXPECT_FALSE(svc_->Updates().Downloading());
  EXPECT_TRUE(std::filesystem::is_empty("Update"));
  ::StateUpdate u;
  // Other parts, such as the config change itself, may arrive before the update part and are
  // skipped. A message of size zero is what Next returns on a timeout, and it ends the loop.
  do {
    u = sub.client.Next();
  } while (!u.has_update() && u.ByteSizeLong() > 0);
  ASSERT_TRUE(u.has_update());
  EXPECT_EQ(u.update().status(), ::SoftwareUpdate_Status_Failed);  // the cancelled download's outcome stands
  EXPECT_EQ(u.update().download_total(), 0u);
  // Off: a check changes nothing.
  EXPECT_EQ(call<::SoftwareUpdate>("CheckUpdate", kUnix, ::Empty())->status(), ::SoftwareUpdate_Status_Failed);
}

// An update that only names a page opens it on this machine, so a remote
// caller may not confirm it even with the update permission.
TEST_F(RpcServerTest, PageUpdateIsConfirmedOnlyLocally) {
  ASSERT_FALSE(embed::Init());
  cfg_->Mutate([](config::Config& c) { c.RemoteManagementAllowUpdate = true; });
  fake_->State(
      {{"updates",
        {{"tasks",
          {{{"ver", "4.0.0"}, {"name", "tunlab"}, {"type", "url-open"}, {"url", "https://example.invalid/"}}}}}}});
  // Checking is covered by the update permission, so the remote caller gets this far.
  ASSERT_TRUE(call<::SoftwareUpdate>("CheckUpdate", kRemote, ::Empty()));
  svc_->Updates().WaitDownload();
  // Ready rules out the wrong-state error, so the refusal below can come only from who is calling.
  EXPECT_EQ(svc_->Updates().State().status(), ::SoftwareUpdate_Status_Ready);
  EXPECT_EQ(call("ConfirmUpdate", kRemote, ::Empty()).Err().Text(), rpc::kErrRemoteDenied);
  EXPECT_FALSE(svc_->Stopping());
}

TEST_F(RpcServerTest, StatsStreamIsLocalAndStartsWithTheHistory) {
  Client<::StatsUpdate> stats;
  stats.Leave();  // fails on the first message: the history's one empty sample
  // The client has left before the call, so the first send fails and the call returns without
  // needing a thread; the client's error comes back as the stream's own.
  EXPECT_EQ(callStream("StreamStats", kUnix, stats).Text(), "client gone");
}

}  // namespace
}  // namespace tunlab::service
