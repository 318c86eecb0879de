// The statistics ring: history order, the first empty sample, the stream
// lifecycle and the hand-off once stopped.
#include "service/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "util/channel.h"

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

StatsSample sample(std::int64_t n) {
  return {TunnelFigures{.id = 7, .connections = 1, .total_dl = 2 * n, .total_ul = n}};
}

// A StreamStats client: every message it receives, and an optional failure.
class Client final : public util::Sendable<::StatsUpdate> {
 public:
  explicit Client(int fail_at = 0) : fail_at_(fail_at) {}
  util::Error Send(const ::StatsUpdate& m) override {
    if (++sent_ == fail_at_) return util::Error::New("client gone");
    got_.Send(m);
    return {};
  }
  // The next message; fails the test after 5 s.
  ::StatsUpdate Next() {
    std::optional<::StatsUpdate> m;
    EXPECT_EQ(got_.RecvFor(5s, m), util::RecvStatus::kOk);
    return m.value_or(::StatsUpdate());
  }
  bool Quiet(std::chrono::milliseconds d) {
    std::optional<::StatsUpdate> m;
    return got_.RecvFor(d, m) == util::RecvStatus::kTimeout;
  }

 private:
  const int fail_at_;
  int sent_ = 0;
  util::Channel<::StatsUpdate> got_{100};
};

std::int64_t ul(const ::StatsUpdate& s) { return s.tunnels().contains(7) ? s.tunnels().at(7).total_ul() : -1; }

// A subscriber receives live samples only once its history is sent and it is
// registered; a sample appended before that is (rightly) not sent to it.
void waitSubscribers(StatsAggrenator& stats, std::size_t n) {
  for (int i = 0; i < 5000 && stats.Subscribers() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(stats.Subscribers(), n);
}

struct Subscription {
  Subscription(StatsAggrenator& a, Client& c)
      : task([&a, &c, this] {
          result = a.Subscribe(c);
          done.Close();
        }) {}
  util::Error result;
  util::Done done;
  std::jthread task;
};

TEST(StatsAggrenator, EarlySubscriberGetsOneEmptySampleThenLiveOnes) {
  StatsAggrenator stats;
  Client c;
  Subscription sub(stats, c);
  EXPECT_EQ(c.Next().tunnels_size(), 0);
  waitSubscribers(stats, 1);
  EXPECT_TRUE(c.Quiet(100ms));
  stats.Append(sample(1));
  stats.Append({});  // no tunnel has figures: still stored and sent
  EXPECT_EQ(ul(c.Next()), 1);
  EXPECT_EQ(c.Next().tunnels_size(), 0);
  stats.Close();
  ASSERT_TRUE(sub.done.WaitFor(5s));
  EXPECT_FALSE(sub.result) << sub.result.Text();
}

TEST(StatsMessage, CarriesEveryTunnelsFigures) {
  const ::StatsUpdate m = StatsMessage({{.id = 7, .connections = 3, .total_dl = 10, .total_ul = 20},
                                        {.id = 9, .connections = 0, .total_dl = 1, .total_ul = 2}});
  ASSERT_EQ(m.tunnels_size(), 2);
  EXPECT_EQ(m.tunnels().at(7).total_dl(), 10);
  EXPECT_EQ(m.tunnels().at(7).total_ul(), 20);
  EXPECT_EQ(m.tunnels().at(7).connections(), 3);
  EXPECT_EQ(m.tunnels().at(9).total_ul(), 2);
}

TEST(StatsAggrenator, LateSubscriberGetsTheLast30OldestFirst) {
  StatsAggrenator stats;
  Client watcher;
  Subscription first(stats, watcher);
  watcher.Next();  // the initial empty sample
  waitSubscribers(stats, 1);
  for (int i = 1; i <= 45; ++i) stats.Append(sample(i));
  // A sample is stored before it is broadcast, so once the watcher has the
  // 45th the ring holds it too.
  for (int i = 1; i <= 45; ++i) ASSERT_EQ(ul(watcher.Next()), i);

  Client late;
  Subscription second(stats, late);
  for (int i = 16; i <= 45; ++i) ASSERT_EQ(ul(late.Next()), i);
  waitSubscribers(stats, 2);
  stats.Append(sample(46));
  EXPECT_EQ(ul(late.Next()), 46);
  EXPECT_EQ(ul(watcher.Next()), 46);
  stats.Close();
}

TEST(StatsAggrenator, FailedHistorySendEndsTheSubscription) {
  StatsAggrenator stats;
  Client failing(/*fail_at=*/1);
  util::Error err = stats.Subscribe(failing);
  EXPECT_EQ(err.Text(), "client gone");
  // Nobody is left to hold up the aggregation.
  Client c;
  Subscription sub(stats, c);
  c.Next();
  waitSubscribers(stats, 1);
  stats.Append(sample(3));
  EXPECT_EQ(ul(c.Next()), 3);
  stats.Close();
}

// The main loop appends: a subscriber stuck in its send holds up nothing.
TEST(StatsAggrenator, AppendNeverWaitsForASubscriber) {
  StatsAggrenator stats;
  util::Done release;
  struct Stuck final : util::Sendable<::StatsUpdate> {
    explicit Stuck(util::Done& r) : release(r) {}
    util::Error Send(const ::StatsUpdate&) override {
      release.WaitFor(10s);
      return {};
    }
    util::Done& release;
  } stuck(release);
  util::Done ended;
  std::jthread sub([&] {
    (void)stats.Subscribe(stuck);
    ended.Close();
  });
  waitSubscribers(stats, 1);
  util::Done appended;
  std::jthread producer([&] {
    for (int i = 0; i < 20; ++i) stats.Append(sample(i));
    appended.Close();
  });
  EXPECT_TRUE(appended.WaitFor(5s));
  stats.Close();
  release.Close();
  EXPECT_TRUE(ended.WaitFor(5s));
}

}  // namespace
}  // namespace tunlab::service
