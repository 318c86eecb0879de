// The status service over a real Service against the fake tunnel service:
// the daemon's state, the tunnel listing with its supervisor records, and
// the log with its marked backlog end, called the way every transport does.
#include "service/status_server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/fake_service_fixture.h"
#include "service/rpc_server.h"
#include "status.pb.h"
#include "util/channel.h"

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "status-test-token-0123456789";

rpc::CallContext remote() {
  rpc::CallContext ctx;
  ctx.peer_network = rpc::kPeerRemoteMgmt;
  return ctx;
}

class StatusServerTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    fake_->State(testing::FakeCatalogue(kToken, "tester")
                     .Node(1, "Node A", "node-a.invalid")
                     .Tunnel(10, 1, "web", "tcp", 8080, "#fake: stderr boom\n#fake: report start\n", "10080")
                     .Tunnel(11, 9, "site", "http", 80, "", "site.example")
                     .State());
    makeService();
  }

  // A remote caller: the status service is open to it.
  template <class Resp>
  Resp call(const char* method) {
    const rpc::MethodTable& t = svc_->Rpc().Methods();
    const rpc::Method* m = t.Find(kStatusServiceName, method);
    EXPECT_TRUE(m) << method;
    auto got = t.CallUnary(*m, remote(), ::Empty());
    EXPECT_TRUE(got.Ok()) << got.Err().Text();
    Resp out;
    if (got.Ok() && *got) out.CopyFrom(**got);
    return out;
  }

  // ReadLog until the stream ends, or until `enough` events with follow.
  std::vector<::LogEvent> readLog(const ::LogQuery& q, std::size_t enough = 0) {
    struct Sink final : rpc::MessageSink {
      util::Error Send(const google::protobuf::Message& m) override {
        got.push_back(dynamic_cast<const ::LogEvent&>(m));
        if (enough && got.size() >= enough) return util::Error::New("enough");
        return {};
      }
      std::size_t enough = 0;
      std::vector<::LogEvent> got;
    } sink;
    sink.enough = enough;
    const rpc::MethodTable& t = svc_->Rpc().Methods();
    (void)t.CallStream(*t.Find(kStatusServiceName, "ReadLog"), remote(), q, sink);
    return sink.got;
  }
};

TEST_F(StatusServerTest, StatusCountsTunnelsAndNamesTheDaemonsPlaces) {
  auto st = call<::DaemonStatus>("GetStatus");
  EXPECT_EQ(st.version(), "3.1.9");
  EXPECT_EQ(st.login(), ::User_Status_NoLogin);
  EXPECT_EQ(st.user_name(), "");
  EXPECT_EQ(st.tunnels_total(), 0);
  EXPECT_EQ(st.working_dir(), std::filesystem::current_path().string());
  EXPECT_EQ(st.webui_address(), "");  // never started here
  EXPECT_EQ(st.pid(), ::getpid());

  ASSERT_FALSE(svc_->Login(kToken, false));
  ASSERT_TRUE(svc_->Tunnels().Enable(10, true));
  ASSERT_TRUE(tickUntil([&] { return svc_->Tunnels().Find(10)->GetState() == ::Tunnel_State_RUNNING; }));
  st = call<::DaemonStatus>("GetStatus");
  EXPECT_EQ(st.login(), ::User_Status_LoggedIn);
  EXPECT_EQ(st.user_name(), "tester");
  EXPECT_EQ((std::vector<int>{st.tunnels_total(), st.tunnels_enabled(), st.tunnels_running(), st.tunnels_waiting()}),
            (std::vector<int>{2, 1, 1, 0}));
  ASSERT_TRUE(svc_->Tunnels().Enable(11, true));
  EXPECT_EQ(call<::DaemonStatus>("GetStatus").tunnels_waiting(), 1);
  EXPECT_EQ(st.update().service_version(), "3.1.9");
}

TEST_F(StatusServerTest, ListingCarriesTheTunnelAndItsSupervisorsRecord) {
  ASSERT_FALSE(svc_->Login(kToken, false));
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(svc_->Tunnels().Enable(10, true));
  ASSERT_TRUE(tickUntil([&] { return svc_->Tunnels().Find(10)->GetState() == ::Tunnel_State_RUNNING; }));
  // The listing is the tunnel as the tunnel stream shows it, plus the rest.
  const auto list = call<::TunnelList>("ListTunnels");
  ASSERT_EQ(list.tunnels_size(), 2);
  const ::TunnelStatus& web = list.tunnels(0);
  EXPECT_EQ(web.tunnel().SerializeAsString(), svc_->Tunnels().Find(10)->Message().SerializeAsString());
  EXPECT_EQ(web.node_name(), "Node A");
  EXPECT_EQ(web.public_address(), "node-a.invalid:10080");
  EXPECT_TRUE(web.has_stats());
  EXPECT_EQ(web.restarts(), 0);
  EXPECT_GE(web.running_since(), before);
  EXPECT_LE(web.running_since(), std::time(nullptr));
  EXPECT_EQ(web.state_since(), web.running_since());
  // frpc's error output is the tunnel's last problem.
  ASSERT_TRUE(web.has_last_problem());
  EXPECT_EQ(web.last_problem().text(), "boom");
  EXPECT_EQ(web.last_problem().level(), ::Log_Level_Error);
  EXPECT_GE(web.last_problem().time(), before);

  const ::TunnelStatus& site = list.tunnels(1);
  EXPECT_EQ(site.tunnel().id(), 11);
  EXPECT_EQ(site.node_name(), "");  // node 9 is not in the list
  EXPECT_EQ(site.public_address(), "site.example");
  EXPECT_FALSE(site.has_stats());
  EXPECT_EQ(site.running_since(), 0);
  EXPECT_FALSE(site.has_last_problem());
}

std::vector<int> states(const ::TunnelStatus& s) {
  std::vector<int> out;
  for (const auto& c : s.history()) out.push_back(c.state());
  return out;
}

TEST_F(StatusServerTest, HistoryFollowsTheSupervisorAndGoesWithTheTunnel) {
  ASSERT_FALSE(svc_->Login(kToken, false));
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(svc_->Tunnels().Enable(10, true));
  ASSERT_TRUE(tickUntil([&] { return svc_->Tunnels().Find(10)->GetState() == ::Tunnel_State_RUNNING; }));
  auto list = call<::TunnelList>("ListTunnels");
  ASSERT_EQ(list.tunnels_size(), 2);
  EXPECT_EQ(states(list.tunnels(0)),
            (std::vector<int>{::Tunnel_State_IDLE, ::Tunnel_State_STARTED, ::Tunnel_State_RUNNING}));
  EXPECT_GE(list.tunnels(0).history(1).time(), before);
  EXPECT_EQ(list.tunnels(0).history(2).time(), list.tunnels(0).running_since());
  EXPECT_EQ(states(list.tunnels(1)), std::vector<int>{::Tunnel_State_IDLE});

  // Dropped from the catalogue and back: a new supervisor with a history of its own.
  const nlohmann::json web = {
      {"id", 10},           {"node", 1},         {"name", "web"},  {"type", "tcp"}, {"local_ip", "127.0.0.1"},
      {"local_port", 8080}, {"remote", "10080"}, {"owner", kToken}};
  fake_->State({{"tunnels", nlohmann::json::array()}});
  ASSERT_FALSE(svc_->ReloadTunnels());
  EXPECT_EQ(call<::TunnelList>("ListTunnels").tunnels_size(), 0);
  fake_->State({{"tunnels", {web}}});
  ASSERT_FALSE(svc_->ReloadTunnels());
  list = call<::TunnelList>("ListTunnels");
  ASSERT_EQ(list.tunnels_size(), 1);
  EXPECT_EQ(states(list.tunnels(0)), std::vector<int>{::Tunnel_State_IDLE});
}

TEST_F(StatusServerTest, ReadLogFiltersTakesTheLastRecordsAndMarksTheBacklogEnd) {
  // The logger is the process's: a tunnel name no other test logs under.
  log::LoggerSourced("Tunnel/relay").Info("relay one");
  log::LoggerSourced("Tunnel/relay").Warn("relay two");
  log::LoggerSourced("Tunnel/relayed").Warn("not relay");
  log::Default()->Frpc(::Log_Level_Error, "relay", "relay three");
  log::LoggerSourced("Service").Error("service");
  ASSERT_TRUE(testing::Eventually([] {
    const auto b = log::Default()->Backlog();
    return !b.empty() && b.back().data() == "service";
  }));
  const auto texts = [](const std::vector<::LogEvent>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back(e.backlog_end() ? "<end>" : e.record().data());
    return out;
  };
  ::LogQuery q;
  q.set_tunnel("relay");
  EXPECT_EQ(texts(readLog(q)), (std::vector<std::string>{"relay one", "relay two", "relay three", "<end>"}));
  q.set_last(2);
  EXPECT_EQ(texts(readLog(q)), (std::vector<std::string>{"relay two", "relay three", "<end>"}));
  q.set_last(0);
  q.set_min_level(::Log_Level_Error);
  EXPECT_EQ(texts(readLog(q)), (std::vector<std::string>{"relay three", "<end>"}));
  q.set_skip_backlog(true);
  EXPECT_EQ(texts(readLog(q)), (std::vector<std::string>{"<end>"}));

  // Following: the backlog, its end, then live records of the tunnel only.
  q = ::LogQuery();
  q.set_tunnel("relay");
  q.set_last(1);
  q.set_follow(true);
  std::vector<::LogEvent> got;
  std::jthread reader([&] { got = readLog(q, 3); });
  ASSERT_TRUE(testing::Eventually([] { return log::Default()->Broadcasts().Size() > 1; }));
  log::LoggerSourced("Tunnel/ssh").Warn("ssh live");
  log::LoggerSourced("Tunnel/relay").Info("relay live");
  reader.join();
  EXPECT_EQ(texts(got), (std::vector<std::string>{"relay three", "<end>", "relay live"}));
}

TEST(StatusHelpers, PublicAddressAndTunnelRecords) {
  const auto tunnel = [](std::string remote) {
    ::Tunnel t;
    t.set_remote(std::move(remote));
    return t;
  };
  EXPECT_EQ(PublicAddress(tunnel("10080"), "node.example"), "node.example:10080");
  EXPECT_EQ(PublicAddress(tunnel("10080"), ""), "10080");
  EXPECT_EQ(PublicAddress(tunnel("www.example"), "node.example"), "www.example");
  EXPECT_EQ(PublicAddress(tunnel(""), "node.example"), "");

  const auto rec = [](::Log_Category c, std::string source) {
    ::Log r;
    r.set_category(c);
    r.set_source(std::move(source));
    return r;
  };
  EXPECT_TRUE(RecordOfTunnel(rec(::Log_Category_Service, "Tunnel/web"), "web"));
  EXPECT_FALSE(RecordOfTunnel(rec(::Log_Category_Service, "Tunnel/webby"), "web"));
  EXPECT_FALSE(RecordOfTunnel(rec(::Log_Category_Service, "web"), "web"));
  EXPECT_TRUE(RecordOfTunnel(rec(::Log_Category_Frpc, "web"), "web"));
  EXPECT_FALSE(RecordOfTunnel(rec(::Log_Category_Frpc, "Tunnel/web"), "web"));
  EXPECT_TRUE(RecordOfTunnel(rec(::Log_Category_Alert, "隧道 web 启动成功"), "web"));
  EXPECT_FALSE(RecordOfTunnel(rec(::Log_Category_Alert, "隧道 webby 启动成功"), "web"));
}

}  // namespace
}  // namespace tunlab::service
