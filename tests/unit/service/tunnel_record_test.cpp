// What the supervisor keeps for clients beside the tunnel message: restarts
// after crashes, the time of the last change of state and the last problem,
// driven tick by tick against real fake-frpc processes.
#include <ctime>

#include "service/service_fixture.h"
#include "service/tunnel.h"

namespace tunlab::service::testing {
namespace {

// One supervisor over a fake host; the supervisor goes first.
struct Supervised {
  Supervised(config::Config& cfg, const std::string& frpc_config) : host(cfg) {
    host.frpc_config = frpc_config;
    tunnel = Tunnel::Create(host, Message(7, "web"));
  }
  ~Supervised() { tunnel.reset(); }

  void Ticks(int n) {
    for (int i = 0; i < n; ++i) tunnel->Tick();
  }
  // The fetch tick, the fetch, the start tick.
  void FetchAndStart() {
    tunnel->Tick();
    host.tasks.Wait();
    tunnel->Tick();
    ASSERT_EQ(tunnel->GetState(), ::Tunnel_State_STARTED);
  }
  // The process ends by itself; the tick after it handles the crash.
  void CrashOnce() {
    ASSERT_TRUE(tunnel->AwaitExitFor(10s));
    tunnel->Tick();
    ASSERT_EQ(tunnel->GetState(), ::Tunnel_State_IDLE);
  }

  FakeHost host;
  std::shared_ptr<Tunnel> tunnel;
};

using TunnelRecordTest = ServiceTest;

TEST_F(TunnelRecordTest, CountsRestartsAfterCrashesButNotStartsTheUserAsks) {
  Supervised s(*cfg_, "#fake: stderr oops\n#fake: exit 1\n");
  auto& tunnel_ = s.tunnel;
  const std::int64_t made = std::time(nullptr);
  EXPECT_GE(tunnel_->GetRecord().state_since, made - 1);
  EXPECT_FALSE(tunnel_->GetRecord().last_problem);

  tunnel_->SetEnabled(true);
  s.FetchAndStart();
  EXPECT_EQ(tunnel_->GetRecord().restarts, 0);
  ASSERT_TRUE(tunnel_->AwaitExitFor(10s));
  // frpc's error output, then the supervisor's own warning about the exit.
  auto problem = tunnel_->GetRecord().last_problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "oops");
  EXPECT_EQ(problem->level, ::Log_Level_Error);
  tunnel_->Tick();
  problem = tunnel_->GetRecord().last_problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "frpc 异常退出");
  EXPECT_EQ(problem->level, ::Log_Level_Warn);
  EXPECT_GE(problem->time, made);

  s.Ticks(49);
  s.FetchAndStart();
  EXPECT_EQ(tunnel_->GetRecord().restarts, 1);
  const Tunnel::Record started = tunnel_->GetRecord();
  EXPECT_EQ(started.message.state(), ::Tunnel_State_STARTED);
  EXPECT_GE(started.state_since, made);
  EXPECT_LE(started.state_since, std::time(nullptr));

  // Switched off and on by the user: a start, not a restart.
  ASSERT_TRUE(tunnel_->AwaitExitFor(10s));
  tunnel_->SetEnabled(false);
  s.Ticks(2);
  ASSERT_EQ(tunnel_->GetState(), ::Tunnel_State_IDLE);
  tunnel_->SetEnabled(true);
  s.FetchAndStart();
  EXPECT_EQ(tunnel_->GetRecord().restarts, 1);
  s.CrashOnce();
  s.Ticks(49);
  s.FetchAndStart();
  EXPECT_EQ(tunnel_->GetRecord().restarts, 2);
}

TEST_F(TunnelRecordTest, HistoryKeepsTheLastChangesAcrossRestartsInOrder) {
  Supervised s(*cfg_, "#fake: exit 1\n");
  auto& tunnel_ = s.tunnel;
  const std::int64_t made = std::time(nullptr);
  ASSERT_EQ(tunnel_->GetRecord().history.size(), 1u);
  EXPECT_EQ(tunnel_->GetRecord().history[0].state, ::Tunnel_State_IDLE);

  // Six processes, each started, crashed and put back to wait within one
  // tick: the crash is kept although no client saw the tunnel CRASHED.
  tunnel_->SetEnabled(true);
  for (int i = 0; i < 6; ++i) {
    s.FetchAndStart();
    s.CrashOnce();
    tunnel_->SetEnabled(false);  // off and on again: no wait for the restart
    tunnel_->SetEnabled(true);
  }
  const std::vector<Tunnel::StateChange> h = tunnel_->GetRecord().history;
  ASSERT_EQ(h.size(), Tunnel::kStateHistory);
  // 19 changes in all: the arrival and the first start and crash have gone.
  std::vector<int> want = {::Tunnel_State_IDLE};
  for (int i = 0; i < 5; ++i)
    want.insert(want.end(), {::Tunnel_State_STARTED, ::Tunnel_State_CRASHED, ::Tunnel_State_IDLE});
  std::vector<int> got;
  got.reserve(h.size());
  for (const auto& c : h) got.push_back(c.state);
  EXPECT_EQ(got, want);
  EXPECT_GE(h.front().time, made);
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].time, h[i].time) << i;
  EXPECT_LE(h.back().time, std::time(nullptr));
  EXPECT_EQ(tunnel_->GetRecord().state_since, h.back().time);
  EXPECT_EQ(tunnel_->GetRecord().restarts, 0);  // every start was the user's
}

}  // namespace
}  // namespace tunlab::service::testing
