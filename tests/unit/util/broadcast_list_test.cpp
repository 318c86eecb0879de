#include "util/broadcast_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/done.h"

namespace tunlab::util {
namespace {

using namespace std::chrono_literals;
using List = BroadcastList<std::string>;

// A subscriber that records what it receives; it can fail on the n-th message
// and can hold the n-th Send until released.
class Recorder : public Sendable<std::string> {
 public:
  int fail_at = 0;
  int hold_at = 0;
  Done release;

  Error Send(const std::string& msg) override {
    int n;
    {
      std::lock_guard lk(mu_);
      got_.push_back(msg);
      n = static_cast<int>(got_.size());
      cv_.notify_all();
    }
    if (n == hold_at) release.Wait();
    if (n == fail_at) return Error::New("stream broken");
    return Error();
  }

  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Runs Subscribe on its own task, the way a streaming call does.
struct Subscription {
  Subscription(List& list, Recorder& rec) {
    thread = std::jthread([&list, &rec, p = std::move(promise)]() mutable {
      p.set_value(list.Subscribe(rec));
    });
  }
  bool Ended() { return result.wait_for(0s) == std::future_status::ready; }
  Error Wait() {
    if (result.wait_for(5s) != std::future_status::ready) return Error::New("subscription did not end");
    return result.get();
  }

  std::promise<Error> promise;
  std::future<Error> result = promise.get_future();
  std::jthread thread;
};

// Registration follows the snapshot on the subscriber's task.
void WaitForSubscribers(List& list, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (list.Size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(list.Size(), n);
}

Error SendSnapshot(Sendable<std::string>& s) {
  if (auto err = s.Send("snap-1")) return err;
  return s.Send("snap-2");
}

TEST(BroadcastList, BroadcastWithoutSubscribersReturnsAtOnce) {
  List list(SendSnapshot);
  list.Broadcast("nobody");
  EXPECT_EQ(list.Size(), 0u);
}

TEST(BroadcastList, SnapshotThenEveryBroadcastInOrderForEachSubscriber) {
  List list(SendSnapshot);
  Recorder a, b;
  Subscription sa(list, a), sb(list, b);
  WaitForSubscribers(list, 2);
  for (const char* m : {"m1", "m2", "m3"}) list.Broadcast(m);
  // Broadcast returned, so both have taken m3; Close lets them finish sending it.
  list.Close();
  EXPECT_FALSE(sa.Wait());
  EXPECT_FALSE(sb.Wait());
  const std::vector<std::string> want{"snap-1", "snap-2", "m1", "m2", "m3"};
  EXPECT_EQ(a.Got(), want);
  EXPECT_EQ(b.Got(), want);
}

TEST(BroadcastList, FailingSnapshotNeverRegisters) {
  List list(SendSnapshot);
  Recorder rec;
  rec.fail_at = 2;
  Subscription s(list, rec);
  Error err = s.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stream broken");
  EXPECT_EQ(list.Size(), 0u);
  list.Broadcast("after");  // would block forever if the subscriber were registered
  EXPECT_EQ(rec.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));
}

TEST(BroadcastList, SubscriberFailingOnThirdMessageIsDroppedWithoutBlocking) {
  List list(nullptr);
  Recorder failing, healthy;
  failing.fail_at = 3;
  failing.hold_at = 3;  // still inside the failing Send while the next broadcast starts
  Subscription sf(list, failing), sh(list, healthy);
  WaitForSubscribers(list, 2);
  list.Broadcast("m1");
  list.Broadcast("m2");
  list.Broadcast("m3");
  ASSERT_TRUE(failing.WaitFor(3));

  // m4 waits on the failing subscriber, which no longer reads its queue.
  auto fourth = std::async(std::launch::async, [&] { list.Broadcast("m4"); });
  EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
  failing.release.Close();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  Error err = sf.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stream broken");

  list.Broadcast("m5");
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_EQ(failing.Got(), (std::vector<std::string>{"m1", "m2", "m3"}));
  list.Close();
  EXPECT_FALSE(sh.Wait());
  EXPECT_EQ(healthy.Got(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
}

TEST(BroadcastList, CloseWaitsForBroadcastHeldBySlowSubscriber) {
  List list(nullptr);
  Recorder slow;
  slow.hold_at = 1;
  Subscription s(list, slow);
  WaitForSubscribers(list, 1);
  list.Broadcast("m1");  // taken at once; the subscriber then stalls in Send
  auto second = std::async(std::launch::async, [&] { list.Broadcast("m2"); });
  ASSERT_EQ(second.wait_for(50ms), std::future_status::timeout);
  auto closing = std::async(std::launch::async, [&] { list.Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(s.Ended());

  slow.release.Close();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(s.Wait());
  EXPECT_EQ(slow.Got(), (std::vector<std::string>{"m1", "m2"}));
}

TEST(BroadcastList, ListStaysUsableAfterClose) {
  List list(SendSnapshot);
  Recorder before, after;
  Subscription s1(list, before);
  WaitForSubscribers(list, 1);
  list.Close();
  EXPECT_FALSE(s1.Wait());

  Subscription s2(list, after);
  WaitForSubscribers(list, 1);
  list.Broadcast("later");
  list.Close();
  EXPECT_FALSE(s2.Wait());
  EXPECT_EQ(before.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));
  EXPECT_EQ(after.Got(), (std::vector<std::string>{"snap-1", "snap-2", "later"}));
}

TEST(BroadcastList, ManyBroadcastersAndSubscribersAgreeOnOrder) {
  List list(nullptr);
  Recorder subs[3];
  std::vector<std::unique_ptr<Subscription>> running;
  for (auto& r : subs) running.push_back(std::make_unique<Subscription>(list, r));
  WaitForSubscribers(list, 3);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&list, p] {
        for (int i = 0; i < 50; ++i) list.Broadcast(std::to_string(p) + "-" + std::to_string(i));
      });
    }
  }
  list.Close();
  for (auto& s : running) EXPECT_FALSE(s->Wait());
  ASSERT_EQ(subs[0].Got().size(), 200u);
  EXPECT_EQ(subs[1].Got(), subs[0].Got());
  EXPECT_EQ(subs[2].Got(), subs[0].Got());
}

}  // namespace
}  // namespace tunlab::util
