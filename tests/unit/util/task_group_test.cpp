#include "util/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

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
      ++ran;
      if (ran == 1) g.Go([&] { ++ran; });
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

}  // namespace
}  // namespace tunlab::util
