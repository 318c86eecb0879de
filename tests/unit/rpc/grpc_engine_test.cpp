// The engine behind gRPC's own tasks: order, timers, cancellation, and
// workers that exist only while there is work.
#include "rpc/grpc_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "util/done.h"

namespace tunlab::rpc {
namespace {

using namespace std::chrono_literals;
using tunlab::testing::Eventually;

// Drives GrpcEngine with tasks that report back through a Trace or a util::Done, so the cases wait
// on events rather than on fixed sleeps. Tasks append to a Trace from worker threads while the
// test thread reads it, so both methods lock and Get hands out a copy. The cases cover due order
// and cancellation, a blocked task beside running ones, the worker count, and refused name
// lookups.
struct Trace {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(GrpcEngine, RunsByDueTimeAndCancelsWhatHasNotRun) {
  GrpcEngine engine;
  Trace trace;
  util::Done last;
  // Scheduled in the reverse of due order: 300ms goes in first and must still run last.
  engine.RunAfter(300ms, [&] {
    trace.Add("late");
    last.Close();
  });
  const auto dropped = engine.RunAfter(100ms, [&] { trace.Add("cancelled"); });
  engine.RunAfter(50ms, [&] { trace.Add("soon"); });
  engine.Run([&] { trace.Add("now"); });
  EXPECT_TRUE(engine.Cancel(dropped));
  EXPECT_FALSE(engine.Cancel(dropped));
  ASSERT_TRUE(last.WaitFor(10s));
  EXPECT_EQ(trace.Get(), (std::vector<std::string>{"now", "soon", "late"}));
  // A task that ran cannot be cancelled.
  util::Done ran;
  const auto done = engine.RunAfter(0ms, [&] { ran.Close(); });
  ASSERT_TRUE(ran.WaitFor(10s));
  // ran closes from inside the task, so the engine may not be finished with it yet; hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return !engine.Cancel(done); }));
}

// A task that blocks does not hold up the ones behind it, and a task may
// schedule another from its worker.
TEST(GrpcEngine, BlockedTaskLeavesTheOthersRunning) {
  GrpcEngine engine;
  util::Done release, blocked_ended, inner_ran;
  bool on_worker = false;
  engine.Run([&] {
    release.Wait();
    blocked_ended.Close();
  });
  engine.Run([&] {
    // A plain bool is enough because it is written before the inner task is scheduled and read
    // after the wait for inner_ran.
    on_worker = engine.IsWorkerThread();
    engine.Run([&] { inner_ran.Close(); });
  });
  EXPECT_TRUE(inner_ran.WaitFor(10s));
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(engine.IsWorkerThread());
  release.Close();
  EXPECT_TRUE(blocked_ended.WaitFor(10s));
}

TEST(GrpcEngine, WorkersStartWithWorkAndEndWithoutIt) {
  GrpcEngine engine(50ms);
  EXPECT_EQ(engine.Workers(), 0u);
  for (int round = 0; round < 2; ++round) {
    util::Done ran;
    engine.RunAfter(20ms, [&] { ran.Close(); });
    // The task is not due for another 20ms, so a pending timer already counts as work.
    EXPECT_EQ(engine.Workers(), 1u);
    ASSERT_TRUE(ran.WaitFor(10s));
    EXPECT_TRUE(Eventually([&] { return engine.Workers() == 0; })) << "round " << round;
  }
}

TEST(GrpcEngine, RefusesNameLookupsThroughTheirCallbacks) {
  GrpcEngine engine;
  util::Done answered;
  auto resolver = engine.GetDNSResolver({});
  resolver->LookupHostname(
      [&](const absl::StatusOr<std::vector<GrpcEngine::ResolvedAddress>>& got) {
        EXPECT_EQ(got.status().code(), absl::StatusCode::kUnimplemented);
        answered.Close();
      },
      "localhost", "80", 1s);
  EXPECT_TRUE(answered.WaitFor(10s));
}

}  // namespace
}  // namespace tunlab::rpc
