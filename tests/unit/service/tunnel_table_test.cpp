// The tunnel table's stream: a new subscriber's snapshot against the changes
// made meanwhile.
#include "service/tunnel_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

class TunnelTableTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    host_ = std::make_unique<FakeHost>(*cfg_);
  }
  // Merges one tunnel, id 1, under the given name.
  void mergeName(TunnelTable& table, const std::string& name) {
    (void)table.Merge({{1, Message(1, name)}}, [&](const ::Tunnel& m) { return Tunnel::Create(*host_, m); });
  }

  std::unique_ptr<FakeHost> host_;
};

// Records what it is sent; its first Send can be held.
class Recorder final : public util::Sendable<::TunnelUpdate> {
 public:
  explicit Recorder(std::shared_future<void> hold = {}) : hold_(std::move(hold)) {}
  util::Error Send(const ::TunnelUpdate& update) override {
    if (got.empty()) {
      entered.set_value();
      if (hold_.valid()) hold_.wait();
    }
    got.push_back(update);
    return {};
  }
  std::promise<void> entered;
  std::vector<::TunnelUpdate> got;

 private:
  std::shared_future<void> hold_;
};

TEST_F(TunnelTableTest, ASubscriberThatDoesNotReadItsSnapshotHoldsUpNoChange) {
  TunnelTable table(*cfg_);
  mergeName(table, "first");
  std::promise<void> go;
  Recorder stalled(go.get_future().share());
  std::jthread client([&] { (void)table.Subscribe(stalled); });
  stalled.entered.get_future().wait();

  auto changes = std::async(std::launch::async, [&] {
    EXPECT_TRUE(table.Enable(1, true));
    mergeName(table, "second");
    return table.TakeAll().size();
  });
  const bool prompt = changes.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  go.set_value();
  EXPECT_TRUE(prompt) << "the table's changes waited for a client's snapshot";
  EXPECT_EQ(changes.get(), 1u);
  table.Broadcasts().Close();
  client.join();
}

// Subscribers that join while the table keeps changing get every change
// once: in their snapshot or live, never both and never neither.
TEST_F(TunnelTableTest, SubscribersJoiningDuringChangesSeeEachChangeExactlyOnce) {
  TunnelTable table(*cfg_);
  constexpr int kSubscribers = 20;
  constexpr int kMostChanges = 20000;
  mergeName(table, "0");
  std::vector<Recorder> recorders(kSubscribers);
  std::vector<std::jthread> clients;
  std::atomic<bool> joined{false};
  int changes = 0;
  {
    std::jthread changer([&] {
      while (!joined && changes < kMostChanges) mergeName(table, std::to_string(++changes));
    });
    for (auto& r : recorders) {
      clients.emplace_back([&] { (void)table.Subscribe(r); });
      r.entered.get_future().wait();
    }
    joined = true;
  }
  table.Broadcasts().Close();
  clients.clear();

  int live = 0;
  for (const Recorder& r : recorders) {
    ASSERT_FALSE(r.got.empty());
    ASSERT_EQ(r.got[0].action(), ::TunnelUpdate_Action_Add);
    int expect = std::stoi(r.got[0].tunnel().name());
    for (std::size_t i = 1; i < r.got.size(); ++i) {
      ASSERT_EQ(r.got[i].action(), ::TunnelUpdate_Action_Update);
      ASSERT_EQ(r.got[i].tunnel().name(), std::to_string(++expect)) << "message " << i << " after the snapshot";
    }
    EXPECT_EQ(expect, changes);
    live += r.got.size() > 1;
  }
  EXPECT_GT(live, 0) << "no subscriber joined while the table changed";
}

}  // namespace
}  // namespace tunlab::service::testing
