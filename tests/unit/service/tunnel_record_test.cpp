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

}  // namespace
}  // namespace tunlab::service::testing
