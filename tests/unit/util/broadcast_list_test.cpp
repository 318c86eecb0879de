#include "util/broadcast_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
  // A second hold, armed later by Hold(), released by release2.
  std::atomic<int> hold2_at{0};
  Done release2;

  // Holds the next message this recorder is sent.
  static void Hold(Recorder& r) {
    std::lock_guard lk(r.mu_);
    r.hold2_at = static_cast<int>(r.got_.size()) + 1;
  }

  Error Send(const std::string& msg) override {
    int n;
    {
      std::lock_guard lk(mu_);
      got_.push_back(msg);
      n = static_cast<int>(got_.size());
      cv_.notify_all();
    }
    if (n == hold_at) release.Wait();
    if (n == hold2_at.load()) release2.Wait();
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
    thread = std::jthread([&list, &rec, p = std::move(promise)]() mutable { p.set_value(list.Subscribe(rec)); });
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

void waitForSubscribers(List& list, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (list.Size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(list.Size(), n);
}

Error sendSnapshot(Sendable<std::string>& s) {
  if (auto err = s.Send("snap-1")) return err;
  return s.Send("snap-2");
}

std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The stall limit of the tests that drop by time: long enough that a
// broadcast waiting on a reader for it would stand out of scheduling noise.
constexpr auto kStallLimit = 500ms;

// Broadcasts every message and fails the test if any one of them waited.
void broadcastWithoutWaiting(List& list, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    const auto start = std::chrono::steady_clock::now();
    list.Broadcast(m);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStallLimit / 2) << m;
  }
}

// A broadcaster's own kind of batch: texts it builds only as each is sent,
// into the subscriber's scratch message.
class Built final : public SharedBatch<std::string> {
 public:
  // prefix + first, ..., prefix + (first + n - 1)
  Built(std::string prefix, int first, int n) : prefix_(std::move(prefix)), first_(first), n_(n) {}
  std::size_t Size() const override { return static_cast<std::size_t>(n_); }
  Error SendTo(std::size_t i, Sendable<std::string>& to, std::string& scratch) const override {
    scratch.assign(prefix_).append(std::to_string(first_ + static_cast<int>(i)));
    return to.Send(scratch);
  }

 private:
  std::string prefix_;
  int first_, n_;
};

List::Batch makeBatch(const char* prefix, int n, int first = 1) {
  return std::make_shared<const Built>(prefix, first, n);
}

TEST(BroadcastList, BroadcastWithoutSubscribersReturnsAtOnce) {
  List list(sendSnapshot);
  list.Broadcast("nobody");
  EXPECT_EQ(list.Size(), 0u);
}

TEST(BroadcastList, SnapshotThenEveryBroadcastInOrderForEachSubscriber) {
  List list(sendSnapshot);
  Recorder a, b;
  Subscription sa(list, a), sb(list, b);
  waitForSubscribers(list, 2);
  for (const char* m : {"m1", "m2", "m3"}) list.Broadcast(m);
  // Close ends the subscriptions only after what is already queued.
  list.Close();
  EXPECT_FALSE(sa.Wait());
  EXPECT_FALSE(sb.Wait());
  const std::vector<std::string> want{"snap-1", "snap-2", "m1", "m2", "m3"};
  EXPECT_EQ(a.Got(), want);
  EXPECT_EQ(b.Got(), want);
}

// A message broadcast after the owner took its snapshot, but before the
// subscriber could have been registered after it, still follows the snapshot.
TEST(BroadcastList, MessageBroadcastWhileTheSnapshotRunsFollowsIt) {
  List* self = nullptr;
  List list([&](Sendable<std::string>& s) {
    Error err = sendSnapshot(s);
    self->Broadcast("during");
    return err;
  });
  self = &list;
  Recorder rec;
  Subscription s(list, rec);
  ASSERT_TRUE(rec.WaitFor(3));
  list.Close();
  EXPECT_FALSE(s.Wait());
  EXPECT_EQ(rec.Got(), (std::vector<std::string>{"snap-1", "snap-2", "during"}));
}

TEST(BroadcastList, FailingSnapshotNeverStaysRegistered) {
  List list(sendSnapshot);
  Recorder rec;
  rec.fail_at = 2;
  Subscription s(list, rec);
  Error err = s.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stream broken");
  EXPECT_EQ(list.Size(), 0u);
  list.Broadcast("after");
  EXPECT_EQ(rec.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));
}

TEST(BroadcastList, SubscriberFailingOnThirdMessageIsDroppedWithoutHoldingUpOthers) {
  List list(nullptr);
  Recorder failing, healthy;
  failing.fail_at = 3;
  failing.hold_at = 3;  // still inside the failing Send while later broadcasts run
  Subscription sf(list, failing), sh(list, healthy);
  waitForSubscribers(list, 2);
  broadcastWithoutWaiting(list, {"m1", "m2", "m3", "m4"});
  ASSERT_TRUE(failing.WaitFor(3));
  ASSERT_TRUE(healthy.WaitFor(4));
  EXPECT_FALSE(sf.Ended());

  failing.release.Close();
  Error err = sf.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stream broken");
  EXPECT_EQ(list.Size(), 1u);
  list.Broadcast("m5");
  list.Close();
  EXPECT_FALSE(sh.Wait());
  EXPECT_EQ(failing.Got(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(healthy.Got(), numbered("m", 1, 5));
}

TEST(BroadcastList, CloseDuringASlowSendLetsTheSubscriberFinishItsQueue) {
  List list(nullptr);
  Recorder slow;
  slow.hold_at = 1;
  Subscription s(list, slow);
  waitForSubscribers(list, 1);
  broadcastWithoutWaiting(list, {"m1", "m2"});
  ASSERT_TRUE(slow.WaitFor(1));
  list.Close();
  EXPECT_EQ(list.Size(), 0u);
  list.Broadcast("after close");
  EXPECT_FALSE(s.Ended());

  slow.release.Close();
  EXPECT_FALSE(s.Wait());
  EXPECT_EQ(slow.Got(), (std::vector<std::string>{"m1", "m2"}));
}

// A subscriber stuck in Send holds up neither broadcasts nor the others; once
// its queue has been over capacity for the stall limit, the next broadcast
// drops it, and it leaves as soon as the stuck Send returns.
TEST(BroadcastList, StalledSubscriberIsDroppedAfterTheLimit) {
  List list(nullptr, /*capacity=*/4, kStallLimit);
  Recorder stalled, healthy;
  stalled.hold_at = 1;
  Subscription ss(list, stalled), sh(list, healthy);
  waitForSubscribers(list, 2);
  list.Broadcast("m1");
  ASSERT_TRUE(stalled.WaitFor(1));
  broadcastWithoutWaiting(list, numbered("m", 2, 6));  // m6 puts its queue over capacity
  ASSERT_TRUE(healthy.WaitFor(6));
  EXPECT_EQ(list.Size(), 2u);

  std::this_thread::sleep_for(kStallLimit + 50ms);
  broadcastWithoutWaiting(list, {"m7"});
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_FALSE(ss.Ended());  // still inside Send
  stalled.release.Close();
  Error err = ss.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "subscriber too slow");
  EXPECT_EQ(stalled.Got(), (std::vector<std::string>{"m1"}));

  list.Close();
  EXPECT_FALSE(sh.Wait());
  EXPECT_EQ(healthy.Got(), numbered("m", 1, 7));
}

// Within the stall limit a queue may grow to its overflow bound and the
// subscriber loses nothing; one message more drops it at once. A shared
// batch counts as the messages it holds.
TEST(BroadcastList, QueueOverItsOverflowBoundDropsAtOnce) {
  constexpr int kBound = 4 * List::kOverflowFactor;
  for (const auto& [queued, as_batch] :
       {std::pair{kBound, false}, {kBound + 1, false}, {kBound, true}, {kBound + 1, true}}) {
    SCOPED_TRACE(fmt::format("{} queued{}", queued, as_batch ? " in one batch" : ""));
    List list(nullptr, /*capacity=*/4, /*stall_limit=*/1h);
    Recorder slow;
    slow.hold_at = 1;
    Subscription s(list, slow);
    waitForSubscribers(list, 1);
    list.Broadcast("m1");
    ASSERT_TRUE(slow.WaitFor(1));
    if (as_batch) {
      list.BroadcastShared(makeBatch("m", queued, 2));
    } else {
      broadcastWithoutWaiting(list, numbered("m", 2, queued + 1));
    }
    const bool kept = queued <= kBound;
    EXPECT_EQ(list.Size(), kept ? 1u : 0u);
    slow.release.Close();
    if (kept) {
      ASSERT_TRUE(slow.WaitFor(queued + 1));
      list.Broadcast("last");
      list.Close();
      EXPECT_FALSE(s.Wait());
      std::vector<std::string> want = numbered("m", 1, queued + 1);
      want.push_back("last");
      EXPECT_EQ(slow.Got(), want);
    } else {
      Error err = s.Wait();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "subscriber too slow");
      EXPECT_EQ(slow.Got(), (std::vector<std::string>{"m1"}));
    }
  }
}

// "Over capacity" starts one message past it: a queue filled exactly to its
// capacity is no stall, even with a stall limit of zero.
TEST(BroadcastList, QueueExactlyAtCapacityIsNoStall) {
  List list(nullptr, /*capacity=*/4, /*stall_limit=*/0ms);
  Recorder slow;
  slow.hold_at = 1;
  Subscription s(list, slow);
  waitForSubscribers(list, 1);
  list.Broadcast("m1");
  ASSERT_TRUE(slow.WaitFor(1));  // m1 taken; the queue is empty and the subscriber stuck
  broadcastWithoutWaiting(list, numbered("m", 2, 5));
  EXPECT_EQ(list.Size(), 1u);  // four queued: exactly the capacity
  list.Broadcast("m6");
  EXPECT_EQ(list.Size(), 0u);  // five: over it, and a zero limit has run out at once
  slow.release.Close();
  Error err = s.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "subscriber too slow");
}

// A subscriber dropped while it sends a batch stops inside that batch instead
// of sending the rest of what it took.
TEST(BroadcastList, DroppedSubscriberStopsInsideItsBatch) {
  List list(nullptr, /*capacity=*/2, /*stall_limit=*/0ms);
  Recorder slow;
  slow.hold_at = 2;  // the first message of the second batch
  Subscription s(list, slow);
  waitForSubscribers(list, 1);
  list.Broadcast("first");
  ASSERT_TRUE(slow.WaitFor(1));
  // The pump may or may not be waiting yet; either way both land in one queue
  // swap, since the subscriber takes everything queued at once.
  const std::vector<List::Message> batch = {std::make_shared<const std::string>("b1"),
                                            std::make_shared<const std::string>("b2")};
  list.BroadcastBatch(batch);    // exactly the capacity: kept
  ASSERT_TRUE(slow.WaitFor(2));  // stuck sending b1, b2 still in its hands
  ASSERT_EQ(list.Size(), 1u);
  broadcastWithoutWaiting(list, numbered("x", 1, 3));  // over capacity: dropped
  EXPECT_EQ(list.Size(), 0u);
  slow.release.Close();
  Error err = s.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "subscriber too slow");
  EXPECT_EQ(slow.Got(), (std::vector<std::string>{"first", "b1"}));
}

// The stall clock measures one stretch over capacity: a subscriber that took
// its queue in between starts the next stretch with a fresh clock.
TEST(BroadcastList, SubscriberThatCaughtUpGetsAFreshStallClock) {
  constexpr auto kLimit = 200ms;
  List list(nullptr, /*capacity=*/1, kLimit);
  Recorder rec;
  rec.hold_at = 1;
  Subscription s(list, rec);
  waitForSubscribers(list, 1);
  list.Broadcast("m1");
  ASSERT_TRUE(rec.WaitFor(1));
  broadcastWithoutWaiting(list, {"m2", "m3"});  // over capacity: the clock starts
  rec.release.Close();
  ASSERT_TRUE(rec.WaitFor(3));  // caught up
  // Time passes beyond the limit; the clock must not have kept running.
  std::this_thread::sleep_for(kLimit + 100ms);
  Recorder::Hold(rec);
  list.Broadcast("m4");
  ASSERT_TRUE(rec.WaitFor(4));                  // stuck sending m4
  broadcastWithoutWaiting(list, {"m5", "m6"});  // over capacity again: a new stretch
  EXPECT_EQ(list.Size(), 1u);
  rec.release2.Close();
  ASSERT_TRUE(rec.WaitFor(6));
  list.Close();
  EXPECT_FALSE(s.Wait());
}

// Deferred batches wake a sleeping subscriber only on Deliver, on a
// quarter of its queue, on an ordinary broadcast after them, or on Close;
// whichever it is, they come in order with the rest, each once.
TEST(BroadcastList, DeferredBatchesComeOnDeliverOrOnceAQuarterOfTheQueueWaits) {
  List list(nullptr, /*capacity=*/8);
  Recorder rec;
  Subscription s(list, rec);
  waitForSubscribers(list, 1);
  std::size_t seen = 0;
  const auto expect_next = [&](std::size_t n) {
    ASSERT_TRUE(rec.WaitFor(seen + n)) << "after " << rec.Got().size();
    seen += n;
  };

  list.BroadcastDeferred(makeBatch("d", 1));  // below a quarter: waits
  list.Deliver();
  expect_next(1);
  list.BroadcastDeferred(makeBatch("q", 1));
  list.BroadcastDeferred(makeBatch("q", 1));  // two of eight: woken without Deliver
  expect_next(2);
  list.BroadcastDeferred(makeBatch("e", 1));
  list.Broadcast("now");  // wakes it for both
  expect_next(2);
  list.BroadcastDeferred(makeBatch("c", 3));
  list.Close();
  EXPECT_FALSE(s.Wait());
  EXPECT_EQ(rec.Got(), (std::vector<std::string>{"d1", "q1", "q1", "e1", "now", "c1", "c2", "c3"}));
}

TEST(BroadcastList, ListStaysUsableAfterClose) {
  List list(sendSnapshot);
  Recorder before, after;
  Subscription s1(list, before);
  waitForSubscribers(list, 1);
  list.Close();
  EXPECT_FALSE(s1.Wait());

  Subscription s2(list, after);
  waitForSubscribers(list, 1);
  list.Broadcast("later");
  list.Close();
  EXPECT_FALSE(s2.Wait());
  EXPECT_EQ(before.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));
  EXPECT_EQ(after.Got(), (std::vector<std::string>{"snap-1", "snap-2", "later"}));
}

// Single broadcasts and batches from several tasks reach every subscriber in
// one order, and a batch stays in one piece.
TEST(BroadcastList, ManyBroadcastersAndSubscribersAgreeOnOrder) {
  List list(nullptr);
  Recorder subs[3];
  std::vector<std::unique_ptr<Subscription>> running;
  for (auto& r : subs) running.push_back(std::make_unique<Subscription>(list, r));
  waitForSubscribers(list, 3);
  {
    std::vector<std::jthread> producers;
    producers.reserve(4);
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&list, p] {
        for (int i = 0; i < 50; ++i) list.Broadcast(std::to_string(p) + "-" + std::to_string(i));
      });
    }
    producers.emplace_back([&list] {
      for (int i = 0; i < 10; ++i) {
        std::vector<List::Message> batch;
        batch.reserve(5);
        for (int j = 0; j < 5; ++j) batch.push_back(std::make_shared<const std::string>(fmt::format("b{}.{}", i, j)));
        list.BroadcastBatch(batch);
      }
    });
  }
  list.Close();
  for (auto& s : running) EXPECT_FALSE(s->Wait());
  const std::vector<std::string> got = subs[0].Got();
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(subs[1].Got(), got);
  EXPECT_EQ(subs[2].Got(), got);
  for (int i = 0; i < 10; ++i) {
    auto first = std::find(got.begin(), got.end(), fmt::format("b{}.0", i));
    ASSERT_LE(first + 5, got.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 5), numbered(fmt::format("b{}.", i).c_str(), 0, 4));
  }
}

// A caller that has gone ends its subscription at once, however quiet the
// list: it does not wait for the next message to find out.
TEST(BroadcastList, GoneCallerEndsItsQuietSubscriptionAtOnce) {
  List list(sendSnapshot);
  Recorder gone_rec, stays_rec;
  Done gone;
  std::promise<Error> ended;
  std::jthread client([&] { ended.set_value(list.Subscribe(gone_rec, &gone)); });
  Subscription stays(list, stays_rec);
  ASSERT_TRUE(gone_rec.WaitFor(2));
  waitForSubscribers(list, 2);

  gone.Close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().Text(), "subscriber gone");
  waitForSubscribers(list, 1);
  list.Broadcast(std::string("live"));
  ASSERT_TRUE(stays_rec.WaitFor(3));
  EXPECT_EQ(gone_rec.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));

  // Gone before it began: the snapshot, then the end.
  Recorder late;
  EXPECT_EQ(list.Subscribe(late, &gone).Text(), "subscriber gone");
  EXPECT_EQ(late.Got(), (std::vector<std::string>{"snap-1", "snap-2"}));
  list.Close();
  EXPECT_FALSE(stays.Wait());
}

// An owner's own snapshot, served after a Join: the live messages follow it,
// and a Join dropped without serving leaves the list.
TEST(BroadcastList, JoinedSubscriberGetsItsCopyThenWhatFollowedTheJoin) {
  List list(nullptr);
  { List::Joined dropped = list.Join(); }
  EXPECT_EQ(list.Size(), 0u);

  List::Joined joined = list.Join();
  list.Broadcast(std::string("after"));
  list.Close();
  Recorder rec;
  const std::vector<std::string> copy{"copy-1", "copy-2"};
  EXPECT_FALSE(list.Serve(std::move(joined), copy, rec));
  EXPECT_EQ(rec.Got(), (std::vector<std::string>{"copy-1", "copy-2", "after"}));
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace tunlab::util
