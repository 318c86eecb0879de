// The persistent restart policy: its delays alone, and a supervisor under it
// driven tick by tick against real fake-frpc processes.
#include "service/restart_policy.h"

#include <signal.h>

#include <fstream>

#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

// Checks how long a crashed tunnel waits before its next start, first as bare arithmetic, then
// with a tunnel whose fake frpc process exits or is killed. The fixture sets the persistent
// policy, and its helpers form one cycle: wait for the process to end, tick once to take up the
// exit, then count ticks until the next configuration fetch. That count is compared with a nominal
// delay, with room for jitter. A recording host supplies the fetch counter and keeps the hook
// events, and the last test goes through a similar cycle under the default policy.
TEST(PersistentRestartTicks, DoublesFromTheBaseUpToTheCapWithinTheJitter) {
  struct Case {
    int attempt;
    std::chrono::seconds cap;
    double jitter;
    int ticks;
  } cases[] = {
      {1, 300s, 0, 50},         {2, 300s, 0, 100},  {3, 300s, 0, 200},
      {4, 300s, 0, 400},        {6, 300s, 0, 1600}, {7, 300s, 0, 3000},
      {1000000, 300s, 0, 3000}, {3, 10s, 0, 100},   {1, 2s, 0, 50},  // a cap below the base keeps the base
      {1, 300s, 1, 60},         {1, 300s, -1, 40},  {4, 300s, 1, 480},
      {9, 300s, -1, 2400},      {2, 300s, 5, 120},  // jitter beyond its range is clamped
      {40, 86400s, 0, 864000},
  };
  // A tick is a tenth of a second, so the 5 s base is 50 ticks. Attempt 7 would give 50 * 64 =
  // 3200 and is cut to the 300 s cap, 3000. Jitter moves a delay by up to a fifth, as in 400 * 1.2
  // = 480 for attempt 4. Attempts 40 and 1000000 need a doubling that cannot overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(PersistentRestartTicks(c.attempt, c.cap, c.jitter), c.ticks)
        << c.attempt << " " << c.cap.count() << " " << c.jitter;
  }
}

TEST(PersistentRestartTicks, JitterSpreadsOverItsWholeRange) {
  double lo = 1, hi = -1;
  for (int i = 0; i < 2000; ++i) {
    const double j = RestartJitter();
    ASSERT_GE(j, -1.0);
    ASSERT_LE(j, 1.0);
    lo = std::min(lo, j);
    hi = std::max(hi, j);
  }
  EXPECT_LT(lo, -0.9);
  EXPECT_GT(hi, 0.9);
}

// Records the hook events a supervisor hands over.
class RecordingHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  void Event(HookEvent e) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  std::vector<HookEvent> events;
};

class PersistentTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    cfg_->Mutate([](config::Config& c) {
      c.TunnelRestartPolicy = "persistent";
      // In seconds: 200 ticks, reached at the third crash, so the cap shows after a short run.
      c.TunnelRestartMaxDelay = 20;
    });
    host_ = std::make_unique<RecordingHost>(*cfg_);
    tunnel_ = Tunnel::Create(*host_, Message(7, "web"));
  }
  void TearDown() override {
    // The tunnel was created on the host and the host on the config, so they are released in that
    // order.
    tunnel_.reset();
    host_.reset();
    ServiceTest::TearDown();
  }

  // From IDLE: the ticks until the configuration fetch starts, then the
  // start. After a crash that is the delay, whose first tick was the one
  // that scheduled it.
  int ticksToStart() {
    // Waiting for the tasks after each tick lets a started fetch finish, so the extra tick below
    // finds its outcome and starts the process. The bound on ticks ends the loop if no fetch
    // comes.
    const std::size_t before = host_->Fetches();
    int ticks = 0;
    while (host_->Fetches() == before && ticks < 100000) {
      tunnel_->Tick();
      host_->tasks.Wait();
      ++ticks;
    }
    tunnel_->Tick();
    EXPECT_EQ(tunnel_->GetState(), ::Tunnel_State_STARTED);
    return ticks;
  }
  // The tick that sees the process gone schedules the restart.
  void seeCrash() {
    ASSERT_TRUE(tunnel_->AwaitExitFor(10s));
    tunnel_->Tick();
    ASSERT_EQ(tunnel_->GetState(), ::Tunnel_State_IDLE);
  }
  void killFrpc() {
    pid_t pid = 0;
    ASSERT_TRUE(Eventually([&] { return bool(std::ifstream(pidfile_) >> pid); }));
    // Removed before the kill, so the next round waits for the pid of the restarted process
    // instead of reading this one again.
    std::filesystem::remove(pidfile_);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  // Allows a fifth of jitter either way: a nominal 50 passes from 40 to 60, and 200 from 160 to
  // 240, which may exceed the cap itself.
  void expectDelay(int delay, int nominal) {
    EXPECT_GE(delay, nominal * 8 / 10);
    EXPECT_LE(delay, nominal * 12 / 10);
  }

  std::unique_ptr<RecordingHost> host_;
  std::shared_ptr<Tunnel> tunnel_;
  const std::filesystem::path pidfile_ = dir_ / "frpc.pid";
};

TEST_F(PersistentTest, CrashesNeverDisableAndTheDelayDoublesUpToTheCap) {
  host_->frpc_config = "#fake: exit 2\n";
  tunnel_->SetEnabled(true);
  EXPECT_EQ(ticksToStart(), 1);
  // Nominal delays at a 20 s cap: 5 s, 10 s, 20 s, then 20 s.
  const int nominal[] = {50, 100, 200, 200, 200};
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Logs().Take();
    const auto before = std::chrono::system_clock::now();
    seeCrash();
    const Tunnel::RestartInfo info = tunnel_->Restart();
    EXPECT_EQ(info.attempt, n);
    ASSERT_TRUE(info.next_try);
    // The clock was read before the wait for the exit, so the upper bound has a second to spare. A
    // nominal tick of 100 ms may be 80 to 120 ms: 4000 to 7000 ms after the first crash.
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(*info.next_try - before);
    EXPECT_GE(ahead.count(), nominal[n - 1] * 80);
    EXPECT_LE(ahead.count(), nominal[n - 1] * 120 + 1000);
    const auto infos = Texts(Logs().Take(), ::Log_Level_Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].starts_with("将在 ")) << infos[0];
    EXPECT_TRUE(infos[0].ends_with(fmt::format(" 秒后重启隧道 (第 {} 次重试)", n))) << infos[0];
    // Must be set before the next start fetches its configuration, so that the sixth process exits
    // with 23.
    if (n == 5) host_->frpc_config = "#fake: exit 23\n";
    expectDelay(ticksToStart(), nominal[n - 1]);
    EXPECT_FALSE(tunnel_->Restart().next_try);
    EXPECT_TRUE(tunnel_->GetEnabled());
  }
  const auto events = host_->events;
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, "tunnel_failing");
    EXPECT_EQ(e.tunnel_id, 7);
    EXPECT_EQ(e.tunnel_name, "web");
    EXPECT_EQ(e.message, "frpc 异常退出");
  }

  // Exit status 23 still switches it off.
  seeCrash();
  EXPECT_FALSE(tunnel_->GetEnabled());
  EXPECT_EQ(tunnel_->Restart().attempt, 0);
  EXPECT_EQ(host_->Kinds().back(), "tunnel_disabled");
}

TEST_F(PersistentTest, OnlyTenMinutesRunningStartCrashesAfresh) {
  host_->frpc_config = "#fake: report start\n#fake: pidfile " + pidfile_.string() + "\n";
  tunnel_->SetEnabled(true);
  ticksToStart();
  // Ticks spent RUNNING before each kill, and the attempt that kill makes.
  const struct {
    int running_ticks;
    int attempt;
    int nominal;
  } steps[] = {{1, 1, 50}, {1, 2, 100}, {5998, 3, 200}, {6000, 1, 50}, {1, 2, 100}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.running_ticks);
    ASSERT_TRUE(Eventually([&] { return tunnel_->GetState() == ::Tunnel_State_RUNNING; }));
    // Running time is counted in ticks, not by the clock, so ten minutes pass at once here: 5998
    // ticks still lead to attempt 3, while 6000 go back to attempt 1 and its 50 ticks.
    for (int i = 0; i < s.running_ticks; ++i) tunnel_->Tick();
    killFrpc();
    seeCrash();
    EXPECT_EQ(tunnel_->Restart().attempt, s.attempt);
    expectDelay(ticksToStart(), s.nominal);
  }
  ASSERT_TRUE(Eventually([&] { return tunnel_->GetState() == ::Tunnel_State_RUNNING; }));
  const auto kinds = host_->Kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "tunnel_running");
  EXPECT_EQ(kinds[1], "tunnel_failing");
  EXPECT_EQ(kinds.back(), "tunnel_running");
  tunnel_->SetEnabled(false);
  tunnel_->Tick();
  ASSERT_TRUE(tunnel_->AwaitExitFor(10s));
}

TEST(RestartPolicySetting, ANegativeCapLeavesTheBase) {
  config::Config c;
  EXPECT_FALSE(c.GetRestartPolicy().persistent);
  c.TunnelRestartPolicy = "persistent";
  c.TunnelRestartMaxDelay = -5;
  EXPECT_TRUE(c.GetRestartPolicy().persistent);
  EXPECT_EQ(c.GetRestartPolicy().max_delay, 0s);  // then the base, 5 s, is the cap
  // Attempt 4 would be 400 ticks, but a cap of 0 gives way to the base's 50.
  EXPECT_EQ(PersistentRestartTicks(4, c.GetRestartPolicy().max_delay, 0), 50);
}

// The default policy keeps its three strikes; the hooks hear of each.
class DefaultPolicyHooks : public ServiceTest {};

TEST_F(DefaultPolicyHooks, FailingTwiceThenDisabled) {
  RecordingHost host(*cfg_);
  host.frpc_config = "#fake: exit 2\n";
  auto t = Tunnel::Create(host, Message(9, "ssh"));
  t->SetEnabled(true);
  for (int n = 1; n <= 3; ++n) {
    // Ticks through the restart delay until the tunnel leaves IDLE. The third crash brings
    // tunnel_disabled in place of another tunnel_failing.
    for (int i = 0; i < 200 && t->GetState() == ::Tunnel_State_IDLE; ++i) {
      t->Tick();
      host.tasks.Wait();
    }
    ASSERT_TRUE(t->AwaitExitFor(10s));
    t->Tick();
  }
  EXPECT_FALSE(t->GetEnabled());
  EXPECT_EQ(host.Kinds(), (std::vector<std::string>{"tunnel_failing", "tunnel_failing", "tunnel_disabled"}));
  EXPECT_EQ(host.events.back().message, "隧道持续启动失败, 已关闭该隧道");
  EXPECT_EQ(host.events.back().tunnel_id, 9);
}

}  // namespace
}  // namespace tunlab::service::testing
