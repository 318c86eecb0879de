#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "util/wait_group.h"

namespace tunlab::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  ch.Close();
  // Closing refuses new values but keeps queued ones: 1, 2 and 3 still come out before nullopt
  // marks the end.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, HandOffReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  std::optional<int> got;
  // Nobody has received yet, so the sender must still be waiting.
  EXPECT_EQ(ch.RecvFor(50ms, got), RecvStatus::kOk);
  EXPECT_EQ(got, 42);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, HandOffTrySendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  // TrySend can fail until this thread is waiting in Recv, so the loop below retries. The refused
  // 1 was not kept, or the receiver would see it instead of 7.
  std::jthread receiver([&] { EXPECT_EQ(ch.Recv(), 7); });
  while (!ch.TrySend(7)) std::this_thread::yield();
}

TEST(Channel, CloseReleasesBlockedSenderAndReceiver) {
  Channel<int> ch(0);
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  Channel<int> empty(1);
  std::jthread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  ASSERT_TRUE(testing::Eventually([&] { return ch.Waiting() == 1 && empty.Waiting() == 1; }));
  ch.Close();
  empty.Close();
}

TEST(Channel, StopSignalInterruptsWaits) {
  Channel<int> ch(0);
  Done stop;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(1, &stop)); });
  std::optional<int> got;
  Channel<int> other(1);
  std::jthread receiver([&] { EXPECT_EQ(other.RecvFor(10s, got, &stop), RecvStatus::kStopped); });
  ASSERT_TRUE(testing::Eventually([&] { return ch.Waiting() == 1 && other.Waiting() == 1; }));
  EXPECT_TRUE(stop.Close());
  EXPECT_FALSE(stop.Close());
}

TEST(Channel, RecvForTimesOut) {
  Channel<int> ch(1);
  std::optional<int> got;
  EXPECT_EQ(ch.RecvFor(10ms, got), RecvStatus::kTimeout);
  EXPECT_FALSE(got);
}

TEST(Channel, ManySendersManyReceiversLoseNothing) {
  for (std::size_t cap : {0u, 1u, 8u}) {
    Channel<int> ch(cap);
    std::atomic<long> sum{0};
    WaitGroup wg;
    std::vector<std::jthread> receivers;
    receivers.reserve(3);
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.Recv()) sum += *v;
      });
    }
    std::vector<std::jthread> senders;
    wg.Add(4);
    senders.reserve(4);
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i = 1; i <= 500; ++i) EXPECT_TRUE(ch.Send(i));
        wg.Done();
      });
    }
    wg.Wait();
    ch.Close();
    receivers.clear();
    EXPECT_EQ(sum.load(), 4L * 500 * 501 / 2) << "capacity " << cap;
  }
}

TEST(WaitGroupAndDone, WaitForReportsTimeouts) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(5ms));
  Done d;
  EXPECT_FALSE(d.WaitFor(5ms));
  d.Close();
  EXPECT_TRUE(d.WaitFor(5ms));
  d.Wait();
}

}  // namespace
}  // namespace tunlab::util
