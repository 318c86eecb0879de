#include "util/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "util/done.h"

namespace tunlab::util {
namespace {

TEST(TaskGroup, WaitJoinsTasksAndTheTasksTheyStart) {
  std::atomic<int> ran{0};
  Done release;
  TaskGroup g;
  for (int i = 0; i < 20; ++i) {
    g.Go([&] {
      release.Wait();
      if (++ran == 1) g.Go([&] { ++ran; });
    });
  }
  EXPECT_EQ(g.Running(), 20u);
  release.Close();
  g.Wait();
  EXPECT_EQ(ran.load(), 21);
  EXPECT_EQ(g.Running(), 0u);
  // Finished threads are joined by later calls, so the group stays usable.
  g.Go([&] { ++ran; });
  g.Wait();
  EXPECT_EQ(ran.load(), 22);
}

TEST(TaskGroup, ALimitQueuesTasksInOrder) {
  for (const std::size_t limit : {1u, 2u}) {
    SCOPED_TRACE(limit);
    TaskGroup g(limit);
    Done release;
    std::mutex mu;
    std::vector<std::size_t> order;
    std::atomic<std::size_t> active{0}, most{0};
    for (std::size_t i = 0; i < 8; ++i) {
      g.Go([&, i] {
        const std::size_t now = ++active;
        for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        if (i < limit) release.Wait();  // the first ones hold every thread
        {
          std::lock_guard lk(mu);
          order.push_back(i);
        }
        --active;
      });
    }
    EXPECT_EQ(g.Running(), 8u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (active < limit && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    release.Close();
    g.Wait();
    EXPECT_EQ(most.load(), limit);
    EXPECT_EQ(order.size(), 8u);
    // One thread takes the queued tasks in the order they were given.
    if (limit == 1) {
      EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    }
  }
}

// With a linger time, tasks in a row reuse threads, and Wait still returns as
// soon as the tasks are done rather than after the idle threads' linger.
TEST(TaskGroup, LingeringThreadsAreReusedAndDoNotDelayWait) {
  std::atomic<int> most_on_one_thread{0};
  TaskGroup g(0, std::chrono::seconds(30));
  for (int i = 0; i < 20; ++i) {
    Done done;
    g.Go([&] {
      thread_local int tasks_here = 0;
      const int n = ++tasks_here;
      int seen = most_on_one_thread.load();
      while (n > seen && !most_on_one_thread.compare_exchange_weak(seen, n)) {
      }
      done.Close();
    });
    done.Wait();
  }
  EXPECT_GT(most_on_one_thread.load(), 1);
  const auto began = std::chrono::steady_clock::now();
  g.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(g.Running(), 0u);
}

// A refused thread once threw out of Go and, in a WebSocket hand-over or a
// tunnel start, ended the process; it also left a placeholder behind that
// Wait would have waited on for ever.
TEST(TaskGroup, ARefusedThreadIsAnErrorAndTheTaskIsDroppedUnrun) {
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  TaskGroup g;
  {
    ThreadStartRefusal refusal;
    const Error err = g.Go([&ran, held] { ++ran; });
    EXPECT_EQ(err.Text(), "cannot start a thread: Resource temporarily unavailable");
  }
  EXPECT_EQ(held.use_count(), 1) << "the task was destroyed";
  EXPECT_EQ(g.Running(), 0u);
  g.Wait();  // nothing left behind to wait for
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(g.Go([&] { ++ran; }));
  g.Wait();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tunlab::util
