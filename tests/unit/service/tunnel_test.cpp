// The supervisor driven tick by tick against real fake-frpc processes.
#include "service/tunnel.h"

#include <fstream>

#include "build_settings.h"
#include "service/service_fixture.h"
#include "util/thread_start.h"

namespace tunlab::service::testing {
namespace {

constexpr auto kIdle = ::Tunnel_State_IDLE;
constexpr auto kStarted = ::Tunnel_State_STARTED;
constexpr auto kRunning = ::Tunnel_State_RUNNING;
constexpr auto kStopping = ::Tunnel_State_STOPPING;
constexpr auto kCrashed = ::Tunnel_State_CRASHED;

class TunnelTest : public ServiceTest {
 protected:
  // The base class loads cfg_, which the host keeps by reference, so it has to run first.
  void SetUp() override {
    ServiceTest::SetUp();
    host_ = std::make_unique<FakeHost>(*cfg_);
  }
  // The tunnel was created with a reference to the host, and the host with one to the
  // configuration, so they go in the reverse order of their creation.
  void TearDown() override {
    tunnel_.reset();
    host_.reset();
    ServiceTest::TearDown();
  }

  std::shared_ptr<Tunnel> make(const std::string& frpc_config, const std::string& name = "web") {
    host_->frpc_config = frpc_config;
    tunnel_ = Tunnel::Create(*host_, Message(7, name));
    return tunnel_;
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tunnel_->Tick();
  }
  // From IDLE with a delay run out: the fetch tick, the fetch, the start tick.
  void fetchAndStart() {
    const std::size_t before = host_->Fetches();
    tunnel_->Tick();
    host_->tasks.Wait();
    ASSERT_EQ(host_->Fetches(), before + 1);
    ASSERT_EQ(tunnel_->GetState(), kIdle);
    tunnel_->Tick();
    ASSERT_EQ(tunnel_->GetState(), kStarted);
  }
  void enableAndStart() {
    tunnel_->SetEnabled(true);
    fetchAndStart();
  }
  void waitState(::Tunnel_State s) {
    ASSERT_TRUE(Eventually([&] { return tunnel_->GetState() == s; })) << "state " << tunnel_->GetState();
  }
  void waitExit() { ASSERT_TRUE(tunnel_->AwaitExitFor(10s)); }

  std::unique_ptr<FakeHost> host_;
  std::shared_ptr<Tunnel> tunnel_;
};

const ::Log* findAlert(const std::vector<::Log>& logs, const std::string& source) {
  for (const auto& r : logs) {
    if (r.category() == ::Log_Category_Alert && r.source() == source) return &r;
  }
  return nullptr;
}

TEST_F(TunnelTest, FetchesStartsRunsAndStopsOnDisable) {
  cfg_->Mutate([](config::Config& c) { c.FrpcTrafficOpt = 2; });
  make("[web]\n#fake: stdout frpc version: 9.9.9-orvex-1 later\n#fake: report start\n");
  tunnel_->SetEnabled(true);
  ASSERT_TRUE(tunnel_->Stats());
  fetchAndStart();
  ASSERT_EQ(host_->fetches.size(), 1u);
  EXPECT_EQ(host_->fetches[0].id, 7);
  EXPECT_EQ(host_->fetches[0].version, "0.51.0-orvex-10");
  EXPECT_EQ(host_->fetches[0].traffic_opt, 2);
  waitState(kRunning);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(host_->mu);
    return !host_->set_versions.empty();
  }));
  tunnel_->Tick();
  tunnel_->SetEnabled(false);
  EXPECT_FALSE(tunnel_->Stats());
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStopping);
  waitExit();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);

  // The banner's version is taken once; the later "frpc version: " line is
  // only logged.
  EXPECT_EQ(host_->set_versions, std::vector<std::string>{"0.51.0-orvex-10"});
  const auto updates = host_->Updates();
  std::vector<std::pair<::Tunnel_State, bool>> seen;
  seen.reserve(updates.size());
  for (const auto& u : updates) seen.emplace_back(u.tunnel().state(), u.tunnel().enabled());
  EXPECT_EQ(seen, (std::vector<std::pair<::Tunnel_State, bool>>{
                      {kIdle, true}, {kStarted, true}, {kRunning, true}, {kStopping, false}, {kIdle, false}}));
}

TEST_F(TunnelTest, LogsOutputReportsAndAlerts) {
  make("[web]\n#fake: stdout cfg-read\n#fake: stderr 01{}\n#fake: report start 隧道已启动\n");
  Logs().Take();
  enableAndStart();
  waitState(kRunning);
  tunnel_->SetEnabled(false);
  tunnel_->Tick();
  waitExit();
  tunnel_->Tick();
  const auto logs = Logs().Take();
  EXPECT_TRUE(Has(logs, ::Log_Level_Info, "开始加载隧道配置"));
  EXPECT_TRUE(Has(logs, ::Log_Level_Info, "cfg-read", ::Log_Category_Frpc));
  // Two digits without the 0x08 mark are ordinary error output.
  EXPECT_TRUE(Has(logs, ::Log_Level_Error, "01{}", ::Log_Category_Frpc));
  EXPECT_TRUE(Has(logs, ::Log_Level_Info, "frpc 已退出"));
  for (const auto& r : logs) {
    if (r.category() == ::Log_Category_Frpc) {
      EXPECT_EQ(r.source(), "web");
    }
    if (r.category() == ::Log_Category_Service) {
      EXPECT_EQ(r.source(), "Tunnel/web") << r.data();
    }
  }
  const ::Log* alert = findAlert(logs, "隧道 web 启动成功");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->level(), ::Log_Level_Info);
  EXPECT_EQ(alert->data(), "隧道已启动");
}

TEST_F(TunnelTest, LowFeatureLevelStartsAtOnceWithoutFetch) {
  host_->version = {"0.45.0-orvex-6.2", 3, true};
  make("");
  tunnel_->SetEnabled(true);
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStarted);
  EXPECT_EQ(host_->Fetches(), 0u);
  tunnel_->SetEnabled(false);
  tunnel_->Tick();
  waitExit();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
}

TEST_F(TunnelTest, StopIsForcedAfter35TicksAndSetEnabledLeavesTheDelay) {
  make("#fake: ignore-stop\n#fake: report start\n");  // deaf to "stop" before it is RUNNING
  enableAndStart();
  waitState(kRunning);
  tunnel_->SetEnabled(false);
  tunnel_->Tick();
  ASSERT_EQ(tunnel_->GetState(), kStopping);
  Logs().Take();
  ticks(10);
  tunnel_->SetEnabled(true);
  ticks(10);
  tunnel_->SetEnabled(false);
  ticks(10);
  tunnel_->SetEnabled(true);
  ticks(5);
  EXPECT_EQ(tunnel_->GetState(), kStopping);
  EXPECT_FALSE(Has(Logs().Take(), ::Log_Level_Warn, "frpc 未响应退出请求, 正在强制结束进程"));
  // The 36th tick kills, resets and, enabled again, starts over at once.
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  const auto logs = Logs().Take();
  EXPECT_TRUE(Has(logs, ::Log_Level_Warn, "frpc 未响应退出请求, 正在强制结束进程"));
  EXPECT_TRUE(Has(logs, ::Log_Level_Info, "frpc 已退出"));
  EXPECT_TRUE(Has(logs, ::Log_Level_Info, "开始加载隧道配置"));
  host_->tasks.Wait();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStarted);
}

TEST_F(TunnelTest, StartTimeoutRestartsAfter5sThen15sThenDisables) {
  make("[web]\n");
  tunnel_->SetEnabled(true);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    fetchAndStart();
    ticks(600);
    EXPECT_EQ(tunnel_->GetState(), kStarted);
    Logs().Take();
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), kCrashed);
    EXPECT_TRUE(Has(Logs().Take(), ::Log_Level_Warn, "隧道启动失败: 启动超时"));
    waitExit();
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), kIdle);
    const auto logs = Logs().Take();
    if (n == 3) {
      EXPECT_FALSE(tunnel_->GetEnabled());
      EXPECT_TRUE(Has(logs, ::Log_Level_Error, "隧道持续启动失败, 已关闭该隧道"));
      const ::Log* alert = findAlert(logs, "隧道 web 被关闭");
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->level(), ::Log_Level_Error);
      EXPECT_EQ(alert->data(), "隧道持续启动失败, 已关闭该隧道");
      // Disabling by the crash limit keeps the statistics entry.
      EXPECT_TRUE(tunnel_->Stats());
      break;
    }
    const int delay = n == 1 ? 50 : 150;
    EXPECT_TRUE(Has(logs, ::Log_Level_Info, fmt::format("将在 {} 秒后重启隧道", delay / 10)));
    const std::size_t fetches = host_->Fetches();
    ticks(delay - 1);
    host_->tasks.Wait();
    EXPECT_EQ(host_->Fetches(), fetches);
  }
  ticks(200);
  host_->tasks.Wait();
  EXPECT_EQ(host_->Fetches(), 3u);
}

TEST_F(TunnelTest, SuccessReportsKeepCrashesFromAddingUpAndStatus1Reprobes) {
  make("#fake: report start\n#fake: exit 1\n");
  tunnel_->SetEnabled(true);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    fetchAndStart();
    waitExit();
    Logs().Take();
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), kIdle);
    const auto logs = Logs().Take();
    EXPECT_TRUE(Has(logs, ::Log_Level_Warn, "frpc 异常退出"));
    EXPECT_TRUE(Has(logs, ::Log_Level_Info, "将在 5 秒后重启隧道"));
    host_->tasks.Wait();
    EXPECT_EQ(host_->loads.load(), n);
    ticks(49);
  }
  EXPECT_TRUE(tunnel_->GetEnabled());
}

TEST_F(TunnelTest, ExitStatus23DisablesAtOnce) {
  make("#fake: exit 23\n");
  enableAndStart();
  waitExit();
  Logs().Take();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  EXPECT_FALSE(tunnel_->GetEnabled());
  EXPECT_TRUE(tunnel_->Stats());
  const auto logs = Logs().Take();
  EXPECT_TRUE(Has(logs, ::Log_Level_Error, "由于出现严重错误, 已关闭该隧道"));
  EXPECT_TRUE(Texts(logs, ::Log_Level_Info).empty());
  ticks(100);
  host_->tasks.Wait();
  EXPECT_EQ(host_->Fetches(), 1u);
  EXPECT_EQ(host_->loads.load(), 0);
}

TEST_F(TunnelTest, RequestRestartStopsAndStartsWithAFreshConfiguration) {
  make("#fake: report start\n");
  enableAndStart();
  waitState(kRunning);
  Logs().Take();
  tunnel_->RequestRestart();
  EXPECT_TRUE(Has(Logs().Take(), ::Log_Level_Info, "隧道重启中..."));
  tunnel_->SetEnabled(true);  // ignored while the restart runs
  EXPECT_FALSE(tunnel_->GetEnabled());
  host_->TakeStates();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStopping);
  waitExit();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  EXPECT_TRUE(tunnel_->GetEnabled());
  const auto updates = host_->Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[0].tunnel().enabled());
  EXPECT_TRUE(updates[1].tunnel().enabled());
  fetchAndStart();
  EXPECT_EQ(host_->Fetches(), 2u);
  waitState(kRunning);
}

// A line the watcher hands over after its process was replaced (it read it
// before the restart and delivers it late) speaks for a process that is gone:
// the new one's state is its own.
TEST_F(TunnelTest, AReportFromAReplacedProcessIsIgnored) {
  make("");  // no reports: the state moves only by the line delivered here
  enableAndStart();
  const auto old_process = tunnel_->StderrHandler();
  tunnel_->RequestRestart();
  tunnel_->Tick();
  ASSERT_EQ(tunnel_->GetState(), kStopping);
  waitExit();
  tunnel_->Tick();
  ASSERT_EQ(tunnel_->GetState(), kIdle);
  fetchAndStart();

  old_process(
      "\x08"
      "01{}");
  EXPECT_EQ(tunnel_->GetState(), kStarted);
  tunnel_->StderrHandler()(
      "\x08"
      "01{}");
  EXPECT_EQ(tunnel_->GetState(), kRunning);
}

// A tunnel that runs steadily ticks without looking at itself; whatever
// happens to it meanwhile still reaches its next tick.
TEST_F(TunnelTest, ASteadyTunnelsNextTickSeesWhatHappened) {
  const std::filesystem::path pidfile = dir_ / "frpc.pid";
  struct Case {
    const char* what;
    std::function<void()> event;
    ::Tunnel_State state;  // after the next tick, and broadcast by it (a stop or restart begins in it)
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"fatal report",
       [&] {
         tunnel_->StderrHandler()(
             "\x08"
             "02{}");
       },
       kIdle, false},
      {"frpc state report",
       [&] {
         tunnel_->StderrHandler()(
             "\x08"
             "04{\"state\":3}");
       },
       kRunning, true},
      {"switched off", [&] { tunnel_->SetEnabled(false); }, kStopping, false},
      {"process killed",
       [&] {
         pid_t pid = 0;
         ASSERT_TRUE(Eventually([&] { return bool(std::ifstream(pidfile) >> pid); }));
         ::kill(pid, SIGKILL);
         waitExit();
       },
       kIdle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pidfile);  // the previous case's process wrote it
    make("#fake: pidfile " + pidfile.string() + "\n");
    enableAndStart();
    tunnel_->StderrHandler()(
        "\x08"
        "01{}");
    ticks(3);
    const std::size_t before = host_->Updates().size();
    c.event();
    tunnel_->StderrHandler()(
        "\x08"
        "03100,200,1");  // figures alone change no tick
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), c.state);
    const auto updates = host_->Updates();
    ASSERT_EQ(updates.size(), before + 1);
    EXPECT_EQ(updates.back().tunnel().state(), c.state);
    EXPECT_EQ(updates.back().tunnel().enabled(), c.enabled);
    if (c.state == kRunning) {
      EXPECT_EQ(updates.back().tunnel().frpc_state(), 3);
    }
    tunnel_->SetEnabled(false);
    ticks(1);
    (void)tunnel_->AwaitExitFor(10s);
  }
}

// frpc takes its configuration when it gets to it: a large one never holds
// up the main loop's tick, and arrives whole.
TEST_F(TunnelTest, LargeConfigurationToASlowReaderNeverBlocksTheTick) {
  const std::string script = dir_ / "slow-frpc";
  tunlab::testing::WriteFile(script, std::string("#!/bin/sh\nsleep 1\nexec ") + FAKE_FRPC_PATH + " \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  host_->frpc_path = script;
  make("#fake: report start\n" + std::string(1 << 20, '#') + "\n");
  tunnel_->SetEnabled(true);
  tunnel_->Tick();
  host_->tasks.Wait();
  const auto began = std::chrono::steady_clock::now();
  tunnel_->Tick();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(tunnel_->GetState(), kStarted);
  // Ticks at a tenth of the main loop's pace (20 ms): the start time-out counts ticks.
  for (int i = 0; i < 500 && tunnel_->GetState() != kRunning; ++i) {
    tunnel_->Tick();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(tunnel_->GetState(), kRunning);
  tunnel_->SetEnabled(false);
  tunnel_->Tick();
  waitExit();
}

TEST_F(TunnelTest, RequestExitWaitsForTheExitOrKillsAfter3s) {
  make("#fake: report start\n");
  enableAndStart();
  waitState(kRunning);
  auto polite = tunnel_;
  // Deaf to "stop" before it reports its start, so the stop cannot beat it.
  make("#fake: ignore-stop\n#fake: report start\n", "stubborn");
  enableAndStart();
  waitState(kRunning);
  auto stubborn = tunnel_;

  util::WaitGroup none;
  make("")->RequestExit(none);  // not running: nothing to wait for
  EXPECT_TRUE(none.WaitFor(0ms));

  Logs().Take();
  util::WaitGroup fast, slow;
  const auto t0 = std::chrono::steady_clock::now();
  polite->RequestExit(fast);
  stubborn->RequestExit(slow);
  EXPECT_TRUE(fast.WaitFor(2s));
  EXPECT_FALSE(slow.WaitFor(1ms));
  EXPECT_TRUE(slow.WaitFor(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_TRUE(stubborn->AwaitExitFor(10s));
  EXPECT_TRUE(polite->AwaitExitFor(0ms));
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Info), (std::vector<std::string>{"frpc 已退出", "frpc 已退出"}));
  // The state is left as it was: the caller discards the supervisor.
  EXPECT_EQ(stubborn->GetState(), kRunning);
}

TEST_F(TunnelTest, FailedFetchCrashesAndALateResultIsDropped) {
  make("[web]\n");
  host_->fetch_error = "boom";
  tunnel_->SetEnabled(true);
  tunnel_->Tick();
  host_->tasks.Wait();
  EXPECT_EQ(tunnel_->GetState(), kCrashed);
  EXPECT_TRUE(Has(Logs().Take(), ::Log_Level_Warn, "隧道配置加载失败: boom"));
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  EXPECT_TRUE(Has(Logs().Take(), ::Log_Level_Info, "将在 5 秒后重启隧道"));
  tunnel_->SetEnabled(false);

  host_->fetch_error.reset();
  util::Done gate;
  host_->gate = &gate;
  tunnel_->SetEnabled(true);
  tunnel_->Tick();  // fetch started, held at the gate
  tunnel_->SetEnabled(false);
  gate.Close();
  host_->tasks.Wait();
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  // Enabled again, the dropped answer is fetched anew rather than used.
  tunnel_->SetEnabled(true);
  tunnel_->Tick();
  host_->tasks.Wait();
  EXPECT_EQ(host_->Fetches(), 3u);
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStarted);
}

// Without a thread for the fetch the start is tried again next tick, with
// one error for the whole run of refusals; a refused thread once ended the
// process here.
TEST_F(TunnelTest, AFetchWithoutAThreadIsRetriedNextTick) {
  make("[web]\n");
  tunnel_->SetEnabled(true);
  {
    util::ThreadStartRefusal refusal;
    for (int i = 0; i < 3; ++i) tunnel_->Tick();
  }
  EXPECT_EQ(tunnel_->GetState(), kIdle);
  EXPECT_EQ(host_->Fetches(), 0u);
  const auto logs = Logs().Take();
  EXPECT_EQ(Texts(logs, ::Log_Level_Error),
            std::vector<std::string>{"无法开始加载隧道配置: cannot start a thread: Resource temporarily unavailable"});
  EXPECT_FALSE(Has(logs, ::Log_Level_Info, "开始加载隧道配置"));
  tunnel_->Tick();
  host_->tasks.Wait();
  EXPECT_EQ(host_->Fetches(), 1u);
  tunnel_->Tick();
  EXPECT_EQ(tunnel_->GetState(), kStarted);
}

TEST_F(TunnelTest, StartFailuresCrashWithTheirMessages) {
  host_->version = {"0.45.0-orvex-6.2", 3, true};
  struct Case {
    std::function<void()> prepare;
    std::string warn;
  } cases[] = {
      {[&] { host_->frpc_path = "/nonexistent/frpc"; },
       fmt::format("无法启动 frpc: fork/exec /nonexistent/frpc: no such file or directory, 请检查是否有杀毒软件 "
                   "(包括系统自带杀毒) 拦截 frpc, 参考帮助文档添加白名单 >>{}<< 并重装启动器",
                   build::kHelpAntivirusUrl)},
      {[&] {
         std::filesystem::remove_all(dir_ / "FrpcWorkingDirectory");
         std::ofstream(dir_ / "FrpcWorkingDirectory") << "a file in the way";
       },
       "无法创建 frpc 工作目录: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warn);
    c.prepare();
    make("");
    Logs().Take();
    tunnel_->SetEnabled(true);
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), kCrashed);
    const auto warns = Texts(Logs().Take(), ::Log_Level_Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].substr(0, c.warn.size()), c.warn);
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), kIdle);
    host_->frpc_path = FAKE_FRPC_PATH;
  }
}

struct ArgsCase {
  int level;
  std::vector<std::string> extra;
};

// Each level adds to the arguments of the one below, except that level 4 replaces "-f" and its key
// with "--stdin_config". The whole list is compared, so the order counts too. An empty ApiProxy is
// passed on as "none".
TEST(FrpcArgs, FollowTheFeatureLevel) {
  config::Config c;
  c.FrpcForceTLS = true;
  c.ApiDnsEncryptedOnly = true;
  c.FrpcEnableStats = true;
  c.FrpcLogLevel = "debug";
  const std::vector<std::string> base = {"-n", "--watch", "42", "--report"};
  const ArgsCase cases[] = {
      {0, {"-f", "key:7"}},
      {1, {"--tunlab_tls", "-f", "key:7"}},
      {2, {"--tunlab_tls", "--encrypt_dns", "-f", "key:7"}},
      {3, {"--tunlab_tls", "--encrypt_dns", "--traffic_int", "1000", "-f", "key:7"}},
      {4, {"--tunlab_tls", "--encrypt_dns", "--traffic_int", "1000", "--stdin_config", "12"}},
      {5, {"--tunlab_tls", "--encrypt_dns", "--traffic_int", "1000", "--stdin_config", "12", "--log_level", "debug"}},
      {1024,
       {"--tunlab_tls", "--encrypt_dns", "--traffic_int", "1000", "--stdin_config", "12", "--log_level", "debug",
        "--proxy", "none"}},
  };
  for (const auto& tc : cases) {
    auto want = base;
    want.insert(want.end(), tc.extra.begin(), tc.extra.end());
    EXPECT_EQ(FrpcArgs(tc.level, c, 42, "key", 7, 12), want) << tc.level;
  }
  // Switched-off settings leave out their arguments even at the highest level tested.
  // ApiDnsEncryptedOnly is still set here, so this also shows that ApiDnsSystemOnly takes
  // precedence over it.
  c.FrpcForceTLS = false;
  c.FrpcEnableStats = false;
  c.ApiDnsSystemOnly = true;
  c.ApiProxy = "socks5://127.0.0.1:1080";
  EXPECT_EQ(FrpcArgs(1024, c, 1, "", 7, 0),
            (std::vector<std::string>{"-n", "--watch", "1", "--report", "--system_dns", "--stdin_config", "0",
                                      "--log_level", "debug", "--proxy", "socks5://127.0.0.1:1080"}));
}

}  // namespace
}  // namespace tunlab::service::testing
