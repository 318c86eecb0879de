// The main loop's auto-login and reloads, driven tick by tick against the
// fake service. They run as jobs of their own: a tick starts one, Settle
// waits for it, and the next tick takes up its outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/config.h"
#include "service/fake_service_fixture.h"
#include "service/stats.h"
#include "service/updater.h"

namespace tunlab::service {
namespace {

const std::string kGoodKey = "loop-test-token-0123456789";

class MainLoopTest : public testing::FakeServiceTest {
 protected:
  // A config.json holding `token` and a service armed as Run arms it.
  void start(const std::string& token) {
    fake_->State({{"users", {{kGoodKey, {{"id", 1}, {"name", "looper"}}}}}});
    cfg_->Mutate([&](config::Config& c) { c.Token = token; });
    makeService();
    svc_->ArmAutoLogin();
    testing::Logs().Take();
  }
  ::User_Status status() { return svc_->GetUser().status(); }
  // Login attempts since the last call, counted by their first log line.
  long attempts() {
    const auto logs = testing::Logs().Take();
    return std::count_if(logs.begin(), logs.end(),
                         [](const ::Log& r) { return r.data().starts_with("开始登录, 访问密钥: "); });
  }
  void ticks(std::uint64_t from, std::uint64_t to) {
    for (auto t = from; t < to; ++t) settle(t);
  }
  // One tick and the job it started.
  void settle(std::uint64_t tick) {
    svc_->Tick(tick);
    svc_->WaitLoopJobs();
  }
  // How long one tick takes.
  std::chrono::milliseconds timed(std::uint64_t tick) {
    const auto began = std::chrono::steady_clock::now();
    svc_->Tick(tick);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  std::string storedToken() {
    auto reread = config::LoadConfig((dir_ / "config.json").string(), false);
    EXPECT_TRUE(reread.Ok());
    return reread.Ok() ? (*reread)->GetToken() : "?";
  }
};

// Without a key only the update check reaches the API: once on the first
// tick, and not again before its interval has passed.
TEST_F(MainLoopTest, NoTokenMakesOnlyTheUpdateCheck) {
  start("");
  settle(0);
  // The first check is over before the next is due, so a second one would
  // not be held back as a check in flight.
  svc_->Updates().WaitTasks();
  EXPECT_EQ(requests("system/update"), 1);
  ticks(1, 601);
  EXPECT_EQ(status(), ::User_Status_NoLogin);
  EXPECT_EQ(attempts(), 0);
  svc_->Updates().WaitTasks();
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(MainLoopTest, InvalidKeyIsTriedOnceThenForgotten) {
  start("not-a-known-key-0123456789");
  ASSERT_EQ(status(), ::User_Status_Pending);
  settle(0);
  EXPECT_EQ(status(), ::User_Status_NoLogin);
  EXPECT_EQ(storedToken(), "");
  ticks(1, 901);
  auto logs = testing::Logs().Take();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const ::Log& r) { return r.data() == "访问密钥无效, 已禁用自动登录"; }),
            1);
  EXPECT_EQ(requests("user/info"), 1);
}

TEST_F(MainLoopTest, NetworkFailureRetriesEvery300TicksUntilItWorks) {
  start(kGoodKey);
  fake_->AllEndpoints("refuse");
  settle(0);
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(status(), ::User_Status_Pending);
  ticks(1, 300);
  EXPECT_EQ(attempts(), 0);
  settle(300);
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(status(), ::User_Status_Pending);
  EXPECT_EQ(storedToken(), kGoodKey);

  // Back on line at a tick that is also a reload tick: the login is the
  // tick's only API work.
  fake_->AllEndpoints("ok");
  settle(12000);
  EXPECT_EQ(status(), ::User_Status_LoggedIn);
  EXPECT_EQ(requests("user/info"), 1);
  EXPECT_EQ(requests("user/notification"), 1);
  settle(12001);
  settle(12300);
  EXPECT_EQ(attempts(), 1) << "only the successful login, no further attempts";
  EXPECT_EQ(requests("user/info"), 1);
}

// With the API stalled, ticks go on: the login and the reloads wait on jobs
// of their own, one of each at a time, and their outcome is taken up once
// the API answers.
TEST_F(MainLoopTest, StalledApiNeverHoldsUpATick) {
  start(kGoodKey);
  fake_->AllEndpoints("stall");
  EXPECT_LT(timed(0), std::chrono::milliseconds(500));
  ASSERT_TRUE(testing::Eventually([&] { return requests("user/info") == 1; }));
  for (std::uint64_t t = 1; t <= 300; ++t) ASSERT_LT(timed(t), std::chrono::milliseconds(500)) << "tick " << t;
  EXPECT_EQ(requests("user/info"), 1) << "no second login while the first waits";

  fake_->AllEndpoints("ok");
  fake_->Release();
  svc_->WaitLoopJobs();
  EXPECT_EQ(status(), ::User_Status_LoggedIn);
  settle(301);  // takes up the outcome: auto-login is over
  settle(600);
  EXPECT_EQ(attempts(), 1);

  // A reload that stalls: the next reload tick does not start another one,
  // and the tunnel reload that fell due meanwhile follows the first.
  fake_->AllEndpoints("stall");
  fake_->Admin("DELETE", "/admin/requests");
  EXPECT_LT(timed(12000), std::chrono::milliseconds(500));
  ASSERT_TRUE(testing::Eventually([&] { return requests("user/info") == 1; }));
  EXPECT_LT(timed(24000), std::chrono::milliseconds(500));
  EXPECT_EQ(requests("user/info"), 1);
  fake_->AllEndpoints("ok");
  fake_->Release();
  svc_->WaitLoopJobs();
  EXPECT_EQ(requests("tunnels"), 0);
  settle(24001);  // takes up the first reload and starts the one that fell due
  EXPECT_EQ(requests("user/info"), 2);
  EXPECT_EQ(requests("tunnels"), 1);
  EXPECT_EQ(requests("nodes"), 0);
}

}  // namespace
}  // namespace tunlab::service
