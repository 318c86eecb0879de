// The hook queue with a recording runner (windows, bounds, two at a time),
// and the real runner with real programs (environment, descriptors, limit).
#include "service/hooks.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "api/api.h"
#include "embed/resources.h"
#include "service/process_watcher.h"
#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

// Records every run; while `hold` is set, runs wait until it is cleared.
class RecordingRunner : public HookRunner {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, HookEvent>> runs;  // command[0], event
    bool hold = false;
    int running = 0;
    int most_running = 0;
    bool cancelled = false;

    std::size_t Runs() {
      std::lock_guard lk(mu);
      return runs.size();
    }
    bool WaitRunning(int n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 10s, [&] { return running == n; });
    }
    bool WaitRuns(std::size_t n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 10s, [&] { return runs.size() >= n && running == 0; });
    }
    void Release() {
      std::lock_guard lk(mu);
      hold = false;
      cv.notify_all();
    }
  };

  explicit RecordingRunner(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  util::Error Run(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds) override {
    std::unique_lock lk(s_->mu);
    s_->runs.emplace_back(hook.command.front(), e);
    s_->most_running = std::max(s_->most_running, ++s_->running);
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return !s_->hold || s_->cancelled; });
    --s_->running;
    s_->cv.notify_all();
    return hook.command.front() == "/fails" ? util::Error::New("boom") : util::Error();
  }
  void Cancel() override {
    std::lock_guard lk(s_->mu);
    s_->cancelled = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

config::HookSetting command(std::vector<std::string> events, std::string prog) {
  return config::HookSetting{std::move(events), {std::move(prog)}, ""};
}

HookEvent tunnelEvent(std::string_view kind, std::int32_t id, std::string message = {}) {
  HookEvent e;
  e.kind = kind;
  e.tunnel_id = id;
  e.tunnel_name = "t" + std::to_string(id);
  e.message = std::move(message);
  return e;
}

class HooksTest : public ServiceTest {
 protected:
  std::unique_ptr<Hooks> make(const std::vector<config::HookSetting>& settings, Hooks::Options o) {
    return std::make_unique<Hooks>(settings, std::make_unique<RecordingRunner>(shared_), o);
  }
  std::shared_ptr<RecordingRunner::Shared> shared_ = std::make_shared<RecordingRunner::Shared>();
};

TEST_F(HooksTest, ABurstRunsOncePerKindAndTunnelNowAndOnceAtTheWindowsEnd) {
  Hooks::Options o;
  o.coalesce = 1500ms;
  auto hooks = make({command({"tunnel_failing", "tunnel_running"}, "/a")}, o);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    hooks->Fire(tunnelEvent(kHookTunnelFailing, 1, std::to_string(i)));
    hooks->Fire(tunnelEvent(kHookTunnelFailing, 2, std::to_string(i)));
    hooks->Fire(tunnelEvent(kHookTunnelRunning, 1, std::to_string(i)));
  }
  ASSERT_LT(std::chrono::steady_clock::now() - began, o.coalesce) << "the burst outlasted the window";
  ASSERT_TRUE(shared_->WaitRuns(3));
  EXPECT_EQ(shared_->Runs(), 3u);  // only while the window lasts
  ASSERT_TRUE(shared_->WaitRuns(6));
  EXPECT_GE(std::chrono::steady_clock::now() - began, o.coalesce);
  hooks->Stop(1s);
  std::lock_guard lk(shared_->mu);
  ASSERT_EQ(shared_->runs.size(), 6u);
  std::multiset<std::string> first, later;
  for (int i = 0; i < 3; ++i) first.insert(shared_->runs[i].second.kind + shared_->runs[i].second.message);
  for (int i = 3; i < 6; ++i) later.insert(shared_->runs[i].second.kind + shared_->runs[i].second.message);
  // The first of each starts at once; the latest held one stands for the rest.
  EXPECT_EQ(first, (std::multiset<std::string>{"tunnel_failing0", "tunnel_failing0", "tunnel_running0"}));
  EXPECT_EQ(later, (std::multiset<std::string>{"tunnel_failing99", "tunnel_failing99", "tunnel_running99"}));
}

TEST_F(HooksTest, TwoRunAtATimeAndAFullQueueDropsItsOldest) {
  Hooks::Options o;
  o.queue_capacity = 4;
  o.coalesce = 0ms;
  auto hooks = make({command({"tunnel_failing"}, "/a")}, o);
  shared_->hold = true;
  hooks->Fire(tunnelEvent(kHookTunnelFailing, 0));
  hooks->Fire(tunnelEvent(kHookTunnelFailing, 1));
  ASSERT_TRUE(shared_->WaitRunning(2));
  Logs().Take();
  for (int id = 2; id < 10; ++id) hooks->Fire(tunnelEvent(kHookTunnelFailing, id));
  const auto warns = Texts(Logs().Take(), ::Log_Level_Warn);
  EXPECT_EQ(warns, std::vector<std::string>(4, "钩子队列已满, 已丢弃最早的 1 个事件"));
  shared_->Release();
  ASSERT_TRUE(shared_->WaitRuns(6));
  hooks->Stop(1s);
  std::lock_guard lk(shared_->mu);
  EXPECT_EQ(shared_->most_running, 2);
  std::vector<int> ids;
  for (const auto& r : shared_->runs) ids.push_back(*r.second.tunnel_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 6, 7, 8, 9}));
}

TEST_F(HooksTest, EachHookGetsItsEventsAndBrokenEntriesAreLeftOut) {
  Logs().Take();
  auto hooks = make(
      {
          command({"daemon_started", "tunnel_running"}, "/a"),
          command({"login_lost", "no_such_event"}, "/fails"),
          command({}, "/no-events"),
          config::HookSetting{{"daemon_started"}, {}, ""},
          config::HookSetting{{"daemon_started"}, {}, "ftp://example.org/"},
      },
      Hooks::Options{});
  EXPECT_EQ(hooks->Configured(), 2u);
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Warn),
            (std::vector<std::string>{"钩子配置第 2 项: 未知事件 no_such_event",
                                      "钩子配置第 3 项无效: 需要 events 和 command 或 url, 已忽略",
                                      "钩子配置第 4 项无效: 需要 events 和 command 或 url, 已忽略",
                                      "钩子配置第 5 项无效: url 须以 https:// 或 http:// 开头, 已忽略"}));
  hooks->Fire(DaemonEvent(kHookDaemonStarted));
  hooks->Fire(DaemonEvent(kHookUpdateAvailable, "nobody wants it"));
  hooks->Fire(DaemonEvent(kHookLoginLost, "refused"));
  ASSERT_TRUE(shared_->WaitRuns(2));
  hooks->Stop(1s);
  EXPECT_EQ(shared_->Runs(), 2u);
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Warn),
            std::vector<std::string>{"钩子 /fails 执行失败 (login_lost): boom"});
  hooks->Fire(DaemonEvent(kHookDaemonStarted));  // after Stop: ignored
  EXPECT_EQ(shared_->Runs(), 2u);
}

TEST_F(HooksTest, StopGivesQueuedRunsTheirGraceThenCutsThemOff) {
  Hooks::Options o;
  o.coalesce = 0ms;
  auto hooks = make({command({"daemon_stopping"}, "/a")}, o);
  shared_->hold = true;
  hooks->Fire(DaemonEvent(kHookDaemonStopping));
  ASSERT_TRUE(shared_->WaitRunning(1));
  const auto began = std::chrono::steady_clock::now();
  hooks->Stop(300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(shared_->cancelled);
}

TEST(HookEventFields, EnvironmentAndJson) {
  HookEvent e;
  e.kind = "tunnel_failing";
  e.tunnel_id = 12;
  e.tunnel_name = "web \"1\"";
  e.message = "frpc 异常退出";
  e.time = std::chrono::system_clock::time_point(std::chrono::seconds(1798845247));
  EXPECT_EQ(HookEnvironment(e),
            (std::vector<std::string>{"TUNLAB_EVENT=tunnel_failing", "TUNLAB_TUNNEL_ID=12",
                                      "TUNLAB_TUNNEL_NAME=web \"1\"", "TUNLAB_MESSAGE=frpc 异常退出",
                                      "TUNLAB_TIME=2027-01-01T23:14:07Z"}));
  EXPECT_EQ(HookJson(e), R"({"event":"tunnel_failing","tunnel_id":12,"tunnel_name":"web \"1\"",)"
                         R"("message":"frpc 异常退出","time":"2027-01-01T23:14:07Z"})");
  const HookEvent d = DaemonEvent(kHookDaemonStarted);
  EXPECT_EQ(HookEnvironment(d)[1], "TUNLAB_TUNNEL_ID=");
  EXPECT_TRUE(HookJson(d).find(R"("tunnel_id":null,"tunnel_name":null)") != std::string::npos) << HookJson(d);
}

// The real runner: programs with our environment and descriptors.
class HookRunnerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_FALSE(embed::Init());  // the API client's TLS roots
    api_ = api::NewAPI(*cfg_);
    runner_ = std::make_unique<HookRunnerImpl>(*api_, watcher_);
  }
  void TearDown() override {
    runner_.reset();
    ServiceTest::TearDown();
  }
  config::HookSetting shell(const std::string& script) {
    return config::HookSetting{{"tunnel_failing"}, {"/bin/sh", "-c", script}, ""};
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ProcessWatcher watcher_;
  std::shared_ptr<api::API> api_;
  std::unique_ptr<HookRunnerImpl> runner_;
};

TEST_F(HookRunnerTest, ACommandGetsTheEventInItsEnvironmentAndOnlyTheStandardDescriptors) {
  Logs().Take();
  // A descriptor of ours that is not marked close-on-exec stays behind.
  const int leaked = ::dup(2);
  ASSERT_GT(leaked, 3);
  const util::Error err =
      runner_->Run(shell("echo \"$TUNLAB_EVENT|$TUNLAB_TUNNEL_ID|$TUNLAB_TUNNEL_NAME|$TUNLAB_MESSAGE\" > env.txt;"
                         "ls /proc/self/fd > fds.txt; echo said-this; echo and-this >&2"),
                   tunnelEvent(kHookTunnelFailing, 5, "frpc 异常退出"), 10s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read("env.txt"), "tunnel_failing|5|t5|frpc 异常退出\n");
  ::close(leaked);
  EXPECT_EQ(read("fds.txt"), "0\n1\n2\n3\n");  // 3: the directory ls reads
  std::vector<std::string> debug;
  ASSERT_TRUE(Eventually([&] {
    for (auto& t : Texts(Logs().Take(), ::Log_Level_Debug)) debug.push_back(std::move(t));
    return std::count(debug.begin(), debug.end(), "钩子 /bin/sh 输出: said-this") == 1 &&
           std::count(debug.begin(), debug.end(), "钩子 /bin/sh 输出: and-this") == 1;
  }));
}

TEST_F(HookRunnerTest, FailuresSayWhy) {
  util::Error err = runner_->Run(shell("exit 3"), tunnelEvent(kHookTunnelFailing, 1), 10s);
  EXPECT_EQ(err.Text(), "退出状态 3");
  err = runner_->Run(config::HookSetting{{"tunnel_failing"}, {"/nonexistent/hook"}, ""},
                     tunnelEvent(kHookTunnelFailing, 1), 10s);
  EXPECT_EQ(err.Text(), "fork/exec /nonexistent/hook: no such file or directory");
}

TEST_F(HookRunnerTest, AHangingCommandAndWhatItStartedAreKilledAtTheLimit) {
  const auto began = std::chrono::steady_clock::now();
  const util::Error err =
      runner_->Run(shell("sleep 60 & echo $! > child.pid; wait"), tunnelEvent(kHookTunnelFailing, 1), 500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(err.Text(), "0.5 秒内未结束, 已强制结束");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  const std::string pid = read("child.pid");
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for whoever adopted it.
  EXPECT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
  }));
}

TEST_F(HookRunnerTest, CancelEndsARunningCommandAtOnce) {
  std::thread canceller([&] {
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_ / "started"); }));
    runner_->Cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const util::Error err = runner_->Run(shell("touch started; exec sleep 60"), tunnelEvent(kHookTunnelFailing, 1), 30s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(err.Text(), "守护进程正在退出, 已强制结束");
  EXPECT_EQ(runner_->Run(shell("true"), tunnelEvent(kHookTunnelFailing, 1), 1s).Text(), "守护进程正在退出");
}

}  // namespace
}  // namespace tunlab::service::testing
