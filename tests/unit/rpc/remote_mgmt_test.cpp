// The remote-management link against the fake relay: the test plays the
// relay's side through its admin interface and the controller's side by
// sealing and opening frames with the key itself.
#include "rpc/remote_mgmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "grpc_service.pb.h"
#include "rpc/auth/authenticator.h"
#include "rpc/remote_box.h"
#include "testing/eventually.h"
#include "testing/fake_relay.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "transport.pb.h"
#include "util/channel.h"
#include "util/crypto.h"

namespace tunlab::rpc {
namespace {

using namespace std::chrono_literals;
using tunlab::testing::FakeRelay;
using tunlab::testing::LogCapture;
using tunlab::testing::TempDir;

constexpr const char* kAccessKey = "access-key-1";

LogCapture& logs() { return tunlab::testing::ProcessLogs(); }
LogCapture& kLogs = logs();  // registers the logger's environment before the tests run

// How each "Ticks" stream ended: it sends until a send fails.
util::Channel<std::string>& tickEnds() {
  static util::Channel<std::string> ends(8);
  return ends;
}

const MethodTable& methods() {
  static const MethodTable table = [] {
    MethodTable t("TunlabService");
    auto caller = [](const CallContext& ctx, const ::LoginRequest&) {
      ::LoginRequest reply;
      reply.set_token(ctx.peer_network);
      return util::Result<::LoginRequest>(std::move(reply));
    };
    t.Add(Unary<::LoginRequest, ::LoginRequest>("Caller", RemoteAccess::kAllowed, caller));
    t.Add(Unary<::LoginRequest, ::LoginRequest>("Login", RemoteAccess::kDenied, caller));
    t.Add(Stream<::LoginRequest, ::LoginRequest>("Ticks", RemoteAccess::kAllowed,
                                                 [](const CallContext&, const ::LoginRequest&,
                                                    util::Sendable<::LoginRequest>& sink) -> util::Error {
                                                   ::LoginRequest tick;
                                                   tick.set_token("tick");
                                                   for (;;) {
                                                     if (util::Error err = sink.Send(tick)) {
                                                       tickEnds().TrySend(err.Text());
                                                       return err;
                                                     }
                                                     std::this_thread::sleep_for(20ms);
                                                   }
                                                 }));
    return t;
  }();
  return table;
}

using tunlab::testing::Eventually;

::Mux muxFrame(::Mux_Control ctl, std::uint32_t id, std::string payload, std::string service = "TunlabService",
               std::string method = "") {
  ::Mux m;
  m.set_ctl(ctl);
  m.set_id(id);
  m.set_payload(std::move(payload));
  m.set_service_code(std::move(service));
  m.set_method_message(std::move(method));
  return m;
}

// Public, so that the tables of cases below can act on the fixture.
class RemoteMgmtTest : public ::testing::Test {
 public:
  RemoteMgmtTest() : key(util::RandomBytes(kRemoteKeySize)) {
    cfg = *config::LoadConfig(dir / "config.json");
    cfg->Mutate([&](config::Config& c) {
      c.Token = kAccessKey;
      c.RemoteManagement = true;
      c.RemoteManagementKey = key;
      c.RemoteManagementAuthMode = "nonce";
      c.ApiCaMode = config::kCaModeSystem;  // the relay here speaks ws://
    });
    logs().Take();
    mux_task = std::jthread([this] { mux.Serve(); });
  }

  ~RemoteMgmtTest() override {
    if (remote) {
      remote->Stop();
      remote->Join();
    }
    mux.Stop();
  }

  // The link, built now (it reads its dial settings at creation) and running.
  RemoteMgmtServer& Start(const std::string& relay_url = "") {
    RemoteOptions o;
    o.relay_url = relay_url.empty() ? relay.ListenUrl() : relay_url;
    o.identifier = "test-host";
    o.write_limit = 2s;
    remote = std::make_unique<RemoteMgmtServer>(mux, *cfg, o);
    remote->RunOnDemand();
    return *remote;
  }

  void Connected() {
    Start().Connect();
    ASSERT_TRUE(relay.WaitConnected()) << Lines() << relay.Attempts().dump();
    ASSERT_TRUE(Eventually([&] { return remote->Connected(); }));
  }

  // The link's lines since the test began.
  std::string Lines() {
    for (const ::Log& r : logs().Take()) {
      if (r.source() == "Service/Remote") lines += r.data() + "\n";
    }
    return lines;
  }
  bool LogShows(const std::string& part) {
    return Eventually([&] { return Lines().find(part) != std::string::npos; });
  }

  std::string Seal(const ::Mux& m, const util::Bytes& key) { return SealRemoteMessage(m.SerializeAsString(), key); }
  void Send(const ::Mux& m) { ASSERT_TRUE(relay.SendBinary(Seal(m, key))); }

  // The frames the daemon sent, opened with the key.
  std::vector<::Mux> Sent() {
    std::vector<::Mux> out;
    for (const std::string& sealed : relay.ReceivedBinary()) {
      auto opened = OpenRemoteMessage(sealed, key);
      EXPECT_TRUE(std::holds_alternative<std::string>(opened));
      if (!std::holds_alternative<std::string>(opened)) continue;
      out.emplace_back().ParseFromString(std::get<std::string>(opened));
    }
    return out;
  }
  // The n-th frame the daemon sent (from 0), once it is there.
  ::Mux SentFrame(std::size_t n) {
    std::vector<::Mux> got;
    EXPECT_TRUE(Eventually([&] { return (got = Sent()).size() > n; })) << "frame " << n << " never came";
    return got.size() > n ? got[n] : ::Mux();
  }

  // "NEW", then the challenge frame. A running stream of the old session may still
  // put frames in ahead of it, so the first challenge after "NEW" is the one.
  ::Mux Challenge() {
    const std::size_t before = Sent().size();
    EXPECT_TRUE(relay.SendText("NEW"));
    ::Mux found;
    EXPECT_TRUE(Eventually([&] {
      const std::vector<::Mux> got = Sent();
      for (std::size_t i = before; i < got.size(); ++i) {
        if (got[i].ctl() == ::Mux_Control_Auth) return (found = got[i]), true;
      }
      return false;
    })) << "no challenge after NEW";
    return found;
  }

  // Answers "NEW"'s nonce challenge as a controller with the key does.
  void Attach() {
    const ::Mux challenge = Challenge();
    ASSERT_EQ(challenge.ctl(), ::Mux_Control_Auth);
    const util::Bytes proof = util::Hmac256(challenge.payload(), util::ToString(key));
    Send(muxFrame(::Mux_Control_Auth, 0, util::ToString(proof), "nonce"));
  }

  // The close frame the daemon sent, once it is there.
  nlohmann::json DaemonClose() {
    nlohmann::json close;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& m : relay.Received()) {
        if (m["type"] == "close") return (close = m), true;
      }
      return false;
    }));
    return close;
  }

  // Stops the link and forgets what the relay and the log saw, for the next case.
  void Restart() {
    remote->Stop();
    remote->Join();
    ASSERT_TRUE(relay.WaitState([](const nlohmann::json& s) { return !s["connected"].get<bool>(); }));
    relay.Reset();
    Lines();
    lines.clear();
  }

  void ExpectRetryIn(std::chrono::seconds delay) {
    ASSERT_TRUE(Eventually([&] { return remote->NextDelayedConnect().has_value(); }))
        << Lines() << relay.Links().dump();
    const auto left = *remote->NextDelayedConnect();
    EXPECT_LE(left, delay);
    EXPECT_GT(left, delay - 10s);
  }

  TempDir dir;
  const util::Bytes key;
  std::shared_ptr<config::Config> cfg;
  FakeRelay relay{{"--token", kAccessKey}};
  OrvexRpcServer mux{methods()};
  std::jthread mux_task;
  std::unique_ptr<RemoteMgmtServer> remote;
  std::string lines;
};

TEST_F(RemoteMgmtTest, WithoutTokenOrKeyNoAttemptAndNothingLogged) {
  const std::vector<std::function<void(config::Config&)>> cases = {
      [](config::Config& c) { c.Token.clear(); },
      [](config::Config& c) { c.RemoteManagement = false; },
      [](config::Config& c) { c.RemoteManagementKey = util::Bytes(31, 1); },
  };
  Start();
  for (const auto& change : cases) {
    cfg->Mutate(change);
    remote->Connect();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(relay.Attempts().empty());
    EXPECT_EQ(Lines(), "");
    EXPECT_FALSE(remote->NextDelayedConnect());
    cfg->Mutate([&](config::Config& c) {
      c.Token = kAccessKey;
      c.RemoteManagement = true;
      c.RemoteManagementKey = key;
    });
  }
}

TEST_F(RemoteMgmtTest, ConnectsWithItsHeadersAndSubprotocol) {
  Connected();
  const auto attempt = relay.Attempts().at(0);
  EXPECT_EQ(attempt["authorization"], std::string("Bearer ") + kAccessKey);
  EXPECT_EQ(attempt["identifier"], "test-host");
  EXPECT_EQ(attempt["user_agent"], "tunlab-service/" + std::string(util::BuildVersion()));
  EXPECT_NE(attempt["protocols"].dump().find("tunlab-remote-mgmt-v2"), std::string::npos) << attempt.dump();
  EXPECT_TRUE(LogShows("远程管理连接中...\n远程管理连接成功\n"));
}

TEST_F(RemoteMgmtTest, RefusalsAndDialFailures) {
  struct Case {
    int status;  // 0: nothing listens at the relay's address
    std::string expect;
    std::optional<std::chrono::seconds> retry;
  };
  const std::vector<Case> cases = {
      {401, "远程管理握手失败: key revoked, 发生鉴权错误, 不再自动重连", std::nullopt},
      {503, "远程管理握手失败: [503] key revoked, 将在 2 分钟后重试", 120s},
      {0, "远程管理连接失败: ", 120s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string url = relay.ListenUrl();
    if (c.status == 0) {
      url = "ws://127.0.0.1:" + std::to_string(tunlab::testing::FreePort());
    } else {
      relay.Refuse(c.status, "key revoked");
    }
    Start(url).Connect();
    EXPECT_TRUE(LogShows(c.expect));
    if (c.status == 0) {
      EXPECT_TRUE(LogShows(", 将在 2 分钟后重试"));
    }
    if (c.retry) {
      ExpectRetryIn(*c.retry);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(remote->NextDelayedConnect());
    }
    Restart();
  }
}

TEST_F(RemoteMgmtTest, RelayClosesOrDrops) {
  struct Case {
    int code;  // 0: the connection is cut without a close frame
    std::string reason;
    std::string expect;
    bool retry;
  };
  const std::vector<Case> cases = {
      {1008, "account banned", "远程管理连接断开: account banned, 发生鉴权错误, 不再自动重连", false},
      {1001, "restarting", "远程管理连接断开: 1001 restarting, 将在 1 分钟后重连", true},
      {0, "", "远程管理连接断开: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Connected();
    ASSERT_TRUE(c.code == 0 ? relay.Drop() : relay.Close(c.code, c.reason));
    EXPECT_TRUE(LogShows(c.expect));
    EXPECT_TRUE(Eventually([&] { return !remote->Connected(); }));
    if (c.retry) {
      EXPECT_TRUE(LogShows(", 将在 1 分钟后重连"));
      ExpectRetryIn(60s);
    } else {
      EXPECT_FALSE(remote->NextDelayedConnect());
    }
    Restart();
  }
}

TEST_F(RemoteMgmtTest, ProtocolFailuresCloseWith1008AndRetryLater) {
  const util::Bytes other_key = util::RandomBytes(kRemoteKeySize);
  struct Case {
    std::string name;
    std::function<void(RemoteMgmtTest&)> act;
    std::string log;
    std::string reason;
    std::chrono::seconds retry;
  };
  const std::vector<Case> cases = {
      {"frame before NEW",
       [](RemoteMgmtTest& t) { t.Send(muxFrame(::Mux_Control_New, 1, "", "TunlabService", "Caller")); },
       "远程管理状态异常, 将在 1m0s 后重连", "invalid state", 60s},
      {"short frame", [](RemoteMgmtTest& t) { ASSERT_TRUE(t.relay.SendBinary(std::string(23, 'x'))); },
       "解密失败: 数据不完整, 将在 10s 后重连", "bad data", 10s},
      {"other key",
       [&](RemoteMgmtTest& t) {
         ASSERT_TRUE(t.relay.SendBinary(t.Seal(muxFrame(::Mux_Control_Auth, 0, ""), other_key)));
       },
       "解密失败: 密钥不匹配, 若无故看到此提示请检查账户是否被盗, 将在 10s 后重连", "decrypt error", 10s},
      {"answer for another mode",
       [](RemoteMgmtTest& t) {
         const ::Mux challenge = t.Challenge();
         t.Send(muxFrame(::Mux_Control_Auth, 0, challenge.payload(), "totp"));
       },
       "远程管理验证失败: 验证消息无效, 将在 10s 后重连", "invalid response", 10s},
      {"answer not a Mux",
       [](RemoteMgmtTest& t) {
         t.Challenge();
         ASSERT_TRUE(t.relay.SendBinary(SealRemoteMessage("\xff\xff\xff", t.key)));
       },
       "远程管理验证失败: ", "invalid response", 10s},
      {"wrong proof",
       [](RemoteMgmtTest& t) {
         t.Challenge();
         t.Send(muxFrame(::Mux_Control_Auth, 0, std::string(32, 'p'), "nonce"));
       },
       "远程管理验证失败: invalid response, 将在 10s 后重连", "challenge failed", 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected();
    c.act(*this);
    EXPECT_TRUE(LogShows(c.log));
    const auto close = DaemonClose();
    EXPECT_EQ(close.value("code", 0), 1008);
    EXPECT_EQ(close.value("reason", ""), c.reason);
    ExpectRetryIn(c.retry);
    EXPECT_TRUE(Eventually([&] { return !remote->Connected(); }));
    Restart();
  }
}

TEST_F(RemoteMgmtTest, UnknownCommandIsLoggedAndTheLinkStays) {
  Connected();
  ASSERT_TRUE(relay.SendText("HELLO"));
  EXPECT_TRUE(LogShows("已忽略未知远程管理指令: HELLO, 请更新启动器"));
  Attach();
  Send(muxFrame(::Mux_Control_New, 1, "", "TunlabService", "Caller"));
  EXPECT_EQ(SentFrame(1).service_code(), "OK");
  EXPECT_TRUE(remote->Connected());
}

TEST_F(RemoteMgmtTest, ChallengeSessionAndRemoteRules) {
  Connected();
  const ::Mux challenge = Challenge();
  EXPECT_EQ(challenge.ctl(), ::Mux_Control_Auth);
  EXPECT_EQ(challenge.id(), 0u);
  EXPECT_EQ(challenge.service_code(), "nonce");
  EXPECT_EQ(challenge.payload().size(), 24u);
  const util::Bytes proof = util::Hmac256(challenge.payload(), util::ToString(key));
  Send(muxFrame(::Mux_Control_Auth, 0, util::ToString(proof), "nonce"));

  Send(muxFrame(::Mux_Control_New, 1, "", "TunlabService", "Caller"));
  const ::Mux reply = SentFrame(1);
  EXPECT_EQ(reply.id(), 1u);
  ::LoginRequest who;
  ASSERT_TRUE(who.ParseFromString(reply.payload()));
  EXPECT_EQ(who.token(), "remote-mgmt");

  Send(muxFrame(::Mux_Control_New, 2, "", "TunlabService", "Login"));
  const ::Mux denied = SentFrame(2);
  EXPECT_EQ(denied.id(), 2u);
  EXPECT_NE(denied.DebugString().find("method not available for remote management"), std::string::npos)
      << denied.DebugString();
}

TEST_F(RemoteMgmtTest, NewDuringASessionEndsItsCallsWithChannelClosed) {
  Connected();
  Attach();
  Send(muxFrame(::Mux_Control_New, 7, "", "TunlabService", "Ticks"));
  SentFrame(3);  // the stream is running
  const ::Mux second = Challenge();
  EXPECT_EQ(second.ctl(), ::Mux_Control_Auth);
  EXPECT_EQ(tickEnds().Recv(), std::optional<std::string>("channel closed"));
  // Nothing of the old session follows the new challenge.
  std::this_thread::sleep_for(200ms);
  const auto frames = Sent();
  EXPECT_EQ(frames.back().ctl(), ::Mux_Control_Auth);

  // After RESET no session is open: a frame is out of place.
  ASSERT_TRUE(relay.SendText("RESET"));
  Send(muxFrame(::Mux_Control_New, 8, "", "TunlabService", "Caller"));
  EXPECT_TRUE(LogShows("远程管理状态异常"));
  EXPECT_EQ(DaemonClose().value("reason", ""), "invalid state");
}

TEST_F(RemoteMgmtTest, TotpChallengeTakesTheCurrentCode) {
  cfg->Mutate([](config::Config& c) {
    c.RemoteManagementAuthMode = "totp";
    c.RemoteManagementAuthConfig = "JBSWY3DPEHPK3PXP";
  });
  Connected();
  const ::Mux challenge = Challenge();
  EXPECT_EQ(challenge.service_code(), "totp");
  EXPECT_EQ(challenge.payload(), "");
  auth::TotpOptions o;
  o.secret = "JBSWY3DPEHPK3PXP";
  const auto step = static_cast<std::uint64_t>(std::time(nullptr)) / 30;
  Send(muxFrame(::Mux_Control_Auth, 0, fmt::format("{:06}", auth::TotpCode(o, step)), "totp"));
  Send(muxFrame(::Mux_Control_New, 1, "", "TunlabService", "Caller"));
  EXPECT_EQ(SentFrame(1).service_code(), "OK");
}

TEST_F(RemoteMgmtTest, BadAuthenticatorSettingsEndTheRunWithoutRetry) {
  cfg->Mutate([](config::Config& c) { c.RemoteManagementAuthMode = "TOTP"; });
  Start().Connect();
  EXPECT_TRUE(LogShows("远程管理认证器初始化失败, 请检查配置文件: unknown authenticator mode TOTP"));
  EXPECT_TRUE(relay.Attempts().empty());
  EXPECT_FALSE(remote->NextDelayedConnect());
}

TEST_F(RemoteMgmtTest, DisconnectThenReconnect) {
  Connected();
  remote->Disconnect();
  EXPECT_EQ(DaemonClose().value("code", 0), 1000);
  EXPECT_TRUE(LogShows("远程管理连接断开: connection closed, 将在 1 分钟后重连"));
  ExpectRetryIn(60s);

  // A Connect made meanwhile starts the next run at once.
  remote->Connect();
  EXPECT_TRUE(relay.WaitState([](const nlohmann::json& s) { return s["links"].get<int>() == 2 && s["connected"]; }));

  // Switched off: the end is only noted.
  cfg->Mutate([](config::Config& c) { c.RemoteManagement = false; });
  remote->Disconnect();
  EXPECT_TRUE(LogShows("远程管理连接断开\n"));
}

// The threads of this process that run the link's task.
int linkTasks() { return static_cast<int>(tunlab::testing::ThreadCount("remote-link")); }

TEST_F(RemoteMgmtTest, TaskRunsOnlyWhileThereIsWork) {
  Connected();
  EXPECT_EQ(linkTasks(), 1);
  // Switched off, the end leaves nothing to wait for.
  cfg->Mutate([](config::Config& c) { c.RemoteManagement = false; });
  remote->Disconnect();
  EXPECT_TRUE(LogShows("远程管理连接断开\n"));
  EXPECT_TRUE(Eventually([] { return linkTasks() == 0; }));
  // The next request starts a task again.
  cfg->Mutate([](config::Config& c) { c.RemoteManagement = true; });
  remote->Connect();
  EXPECT_TRUE(relay.WaitState([](const nlohmann::json& s) { return s["links"].get<int>() == 2 && s["connected"]; }));
  EXPECT_EQ(linkTasks(), 1);
}

TEST_F(RemoteMgmtTest, StopEndsTheLinkQuietly) {
  Connected();
  Attach();
  Send(muxFrame(::Mux_Control_New, 3, "", "TunlabService", "Ticks"));
  SentFrame(2);
  Lines();
  lines.clear();
  const auto began = std::chrono::steady_clock::now();
  remote->Stop();
  remote->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // The stream ends whichever closes first under it: the session or the socket.
  const std::optional<std::string> end = tickEnds().Recv();
  EXPECT_TRUE(end == "channel closed" || end == "websocket: connection closed") << end.value_or("(none)");
  EXPECT_EQ(Lines(), "");
}

}  // namespace
}  // namespace tunlab::rpc
