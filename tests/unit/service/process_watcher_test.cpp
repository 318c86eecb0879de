// The watcher thread with real child processes: lines from both streams,
// the exit reported after them, collection, and timers.
#include "service/process_watcher.h"

#include <sys/wait.h>

#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

std::shared_ptr<util::ChildProcess> shell(const std::string& script) {
  util::SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.pipe_stdout = o.pipe_stderr = true;
  auto p = util::ChildProcess::Start(o);
  EXPECT_TRUE(p) << p.Err().Text();
  return p ? std::shared_ptr<util::ChildProcess>(std::move(*p)) : nullptr;
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  util::Done exited;
  ProcessWatcher::Handlers Handlers() {
    return {[this](const std::string& l) { Add("out:" + l); }, [this](const std::string& l) { Add("err:" + l); },
            [this] {
              Add("exit");
              exited.Close();
            }};
  }
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

TEST(ProcessWatcher, LinesThenTheExitOnceCollected) {
  ProcessWatcher w;
  auto child = shell("printf 'a\\r\\nb'; echo e1 >&2; sleep 0.2; echo e2 >&2; exit 3");
  Seen seen;
  ASSERT_FALSE(w.Watch(child, seen.Handlers()));
  ASSERT_TRUE(seen.exited.WaitFor(10s));
  std::vector<std::string> out, err;
  {
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.events.back(), "exit");
    for (const auto& e : seen.events) (e.rfind("out:", 0) == 0 ? out : err).push_back(e);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out:a", "out:b"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err:e1", "err:e2", "exit"}));
  EXPECT_TRUE(child->Exited());
  EXPECT_EQ(child->Wait(), 3);
  EXPECT_TRUE(Eventually([&] { return w.Watching() == 0; }));
}

// A child that leaves a grandchild holding its pipes: the exit is reported
// once the child is collected and the output it wrote is read, not when the
// grandchild ends, and our ends of the pipes are closed.
TEST(ProcessWatcher, ExitIsReportedThoughAGrandchildHoldsThePipes) {
  ProcessWatcher w;
  auto child = shell("echo before; echo to-err >&2; sleep 30 & echo $!; exit 4");
  Seen seen;
  ASSERT_FALSE(w.Watch(child, seen.Handlers()));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen.exited.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  std::vector<std::string> events;
  {
    std::lock_guard lk(seen.mu);
    events = seen.events;
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "out:before");
  EXPECT_EQ(events[3], "exit");
  EXPECT_EQ(child->Wait(), 4);
  EXPECT_EQ(child->StdoutFd(), -1);
  EXPECT_EQ(child->StderrFd(), -1);
  EXPECT_TRUE(Eventually([&] { return w.Watching() == 0; }));
  // The grandchild's pid was the last line on standard output.
  const std::string pid = events[1] == "err:to-err" ? events[2] : events[1];
  ASSERT_TRUE(pid.starts_with("out:"));
  ::kill(std::stoi(pid.substr(4)), SIGKILL);
}

TEST(ProcessWatcher, ManyChildrenAreAllCollected) {
  ProcessWatcher w;
  constexpr int kChildren = 40;
  std::vector<std::unique_ptr<Seen>> seen;
  for (int i = 0; i < kChildren; ++i) {
    seen.push_back(std::make_unique<Seen>());
    auto child = shell("echo " + std::to_string(i));
    ASSERT_FALSE(w.Watch(child, seen.back()->Handlers()));
  }
  for (auto& s : seen) ASSERT_TRUE(s->exited.WaitFor(10s));
  EXPECT_TRUE(Eventually([&] { return w.Watching() == 0; }));
  // Nothing is left for anyone else to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// More than the pipe holds, written faster than it is read, then a pause:
// every line arrives, in order, without waiting for the exit.
TEST(ProcessWatcher, OutputLargerThanThePipeArrivesWholeAndInOrder) {
  ProcessWatcher w;
  auto child = shell("seq 1 100000; exec sleep 30");
  std::atomic<int> next{1};
  std::atomic<bool> in_order{true};
  util::Done exited;
  ASSERT_FALSE(w.Watch(child, {[&](const std::string& l) { in_order = in_order && l == std::to_string(next++); },
                               nullptr, [&] { exited.Close(); }}));
  EXPECT_TRUE(Eventually([&] { return next == 100001; })) << "stopped at " << next;
  EXPECT_TRUE(in_order);
  (void)child->Kill();
  ASSERT_TRUE(exited.WaitFor(10s));
}

// A child that writes without pause gets its share of reads, and the other
// children are still followed meanwhile.
TEST(ProcessWatcher, ABusyChildHoldsUpNoOther) {
  ProcessWatcher w;
  auto busy = shell("exec yes 0123456789abcdef");
  std::atomic<long> lines{0}, wrong{0};
  util::Done busy_exited;
  // Some work per line, so that the reader falls behind and finds the pipe
  // full at every read.
  std::atomic<std::uint64_t> sink{0};
  ASSERT_FALSE(w.Watch(busy, {[&](const std::string& l) {
                                std::uint64_t h = 0;
                                for (int i = 0; i < 400; ++i) h = h * 31 + static_cast<unsigned char>(l[i % l.size()]);
                                sink += h;
                                ++lines;
                                wrong += l != "0123456789abcdef";
                              },
                              nullptr, [&] { busy_exited.Close(); }}));
  ASSERT_TRUE(Eventually([&] { return lines > 10000; }));
  Seen seen;
  ASSERT_FALSE(w.Watch(shell("echo hi"), seen.Handlers()));
  EXPECT_TRUE(seen.exited.WaitFor(10s));
  (void)busy->Kill();
  ASSERT_TRUE(busy_exited.WaitFor(10s));
  EXPECT_EQ(wrong, 0);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"out:hi", "exit"}));
}

TEST(ProcessWatcher, TimersRunInDeadlineOrder) {
  ProcessWatcher w;
  Seen seen;
  const auto t0 = std::chrono::steady_clock::now();
  // The later deadline is registered first, so running timers in order of registration would give
  // "late", "early" and fail.
  w.After(60ms, [&] {
    seen.Add("late");
    seen.exited.Close();
  });
  w.After(20ms, [&] { seen.Add("early"); });
  ASSERT_TRUE(seen.exited.WaitFor(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"early", "late"}));
}

TEST(ProcessWatcher, DestructionKillsAndCollectsWhatIsLeft) {
  auto child = shell("sleep 60");
  {
    ProcessWatcher w;
    Seen seen;
    ASSERT_FALSE(w.Watch(child, seen.Handlers()));
  }
  EXPECT_TRUE(child->Exited());
  EXPECT_EQ(child->Wait(), -1);
}

}  // namespace
}  // namespace tunlab::service::testing
