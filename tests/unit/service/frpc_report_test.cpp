// The report channel: which stderr lines are reports, and what each report
// does to a supervisor.
#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

// Feeds single stderr lines to ParseReportLine, then hands typed payloads straight to a Tunnel's
// report(), so no frpc process runs. Each ReportTest case gets a new tunnel over a FakeHost and
// reads the outcome from the tunnel's getters, the captured log and the host's recorded updates.
// Logs().Take() empties the captured log, so a Take before a step limits the next check to what
// that step logged.
TEST(ReportLine, IsTheMarkThenTwoDigitsAtAWordStart) {
  // The mark stands in a literal of its own because a hex escape swallows every hex digit after
  // it: "\x0801" would be one oversized escape, not the mark and "01". Exactly two digits form the
  // type, so "123" gives type 12 and payload "3".
  struct Case {
    std::string line;
    std::optional<std::pair<int, std::string>> want;
  } cases[] = {
      {"\x08"
       "01{}",
       std::pair{1, "{}"}},
      {"\x08"
       "031024,2048,3",
       std::pair{3, "1024,2048,3"}},
      {"\x08"
       "123",
       std::pair{12, "3"}},
      {"\x08"
       "x 42rest",
       std::pair{42, "rest"}},  // the first match need not follow the mark
      {"01{}", std::nullopt},   // no mark: ordinary output
      {"\x08"
       "ab12x",
       std::nullopt},  // digits inside a word
      {"\x08"
       "12",
       std::nullopt},  // no payload
      {"\x08"
       "1x",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseReportLine(c.line);
    // This must be an ASSERT: the block below dereferences c.want whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->type, c.want->first);
      EXPECT_EQ(got->payload, c.want->second);
    }
  }
}

class ReportTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    host_ = std::make_unique<FakeHost>(*cfg_);
    tunnel_ = Tunnel::Create(*host_, Message(3, "ssh"));
  }
  void TearDown() override {
    // The tunnel was created over *host_, so it is released while the host still exists.
    tunnel_.reset();
    host_.reset();
    ServiceTest::TearDown();
  }
  std::unique_ptr<FakeHost> host_;
  std::shared_ptr<Tunnel> tunnel_;
};

TEST_F(ReportTest, TrafficFillsTheStatisticsEntry) {
  tunnel_->Report(3, "1024,2048,3");
  EXPECT_FALSE(tunnel_->Stats());  // never enabled: no entry to fill

  tunnel_->SetEnabled(true);
  tunnel_->Report(3, "1024,2048,3");
  auto stats = tunnel_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_dl(), 1024);
  EXPECT_EQ(stats->total_ul(), 2048);
  EXPECT_EQ(stats->connections(), 3);

  Logs().Take();
  const std::pair<std::string, std::string> bad[] = {
      {"1,2", "解析上报数据失败: 长度错误"},
      {"1,2,3,4", "解析上报数据失败: 长度错误"},
      {"1,x,3", "解析上报数据失败: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"99999999999999999999,1,1",
       "解析上报数据失败: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"1,2, 3", "解析上报数据失败: strconv.Atoi: parsing \" 3\": invalid syntax"},
  };
  for (const auto& [payload, warn] : bad) {
    tunnel_->Report(3, payload);
    EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Warn), std::vector<std::string>{warn}) << payload;
  }
  stats = tunnel_->Stats();
  EXPECT_EQ(stats->total_dl(), 1024);
  EXPECT_EQ(stats->connections(), 3);
}

TEST_F(ReportTest, StartSucceededAndFailed) {
  tunnel_->SetEnabled(true);
  tunnel_->Report(1, "{}");
  EXPECT_EQ(tunnel_->GetState(), ::Tunnel_State_RUNNING);
  tunnel_->Report(1, R"({"message":"欢迎 %s","other":1})");
  auto logs = Logs().Take();
  int alerts = 0;
  for (const auto& r : logs) {
    if (r.category() != ::Log_Category_Alert) continue;
    ++alerts;
    EXPECT_EQ(r.source(), "隧道 ssh 启动成功");
    EXPECT_EQ(r.level(), ::Log_Level_Info);
    EXPECT_EQ(r.data(), "欢迎 %s");
  }
  EXPECT_EQ(alerts, 1);

  tunnel_->Report(2, R"({"message":"端口已被占用"})");
  EXPECT_FALSE(tunnel_->GetEnabled());
  EXPECT_EQ(tunnel_->GetState(), ::Tunnel_State_STOPPING);
  EXPECT_TRUE(tunnel_->Stats());  // only SetEnabled drops the entry
  logs = Logs().Take();
  EXPECT_TRUE(Has(logs, ::Log_Level_Error, "由于出现严重错误, 已关闭该隧道"));
  bool alerted = false;
  for (const auto& r : logs) {
    if (r.category() != ::Log_Category_Alert) continue;
    alerted = r.source() == "隧道 ssh 启动失败" && r.level() == ::Log_Level_Fatal && r.data() == "端口已被占用";
  }
  EXPECT_TRUE(alerted);
}

TEST_F(ReportTest, StateIsBroadcastOnceAtTheNextTick) {
  tunnel_->Report(4, R"({"state":5})");
  EXPECT_EQ(tunnel_->GetFrpcState(), 5);
  EXPECT_TRUE(host_->Updates().empty());
  tunnel_->Tick();
  tunnel_->Tick();
  const auto updates = host_->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].tunnel().frpc_state(), 5);
  EXPECT_EQ(updates[0].tunnel().id(), 3);
}

TEST_F(ReportTest, UnknownTypesAndBadJson) {
  Logs().Take();
  tunnel_->Report(9, "{}");
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Warn), std::vector<std::string>{"未知上报类型: 9, {}"});
  // A nested state would be printed into the warning, recursively.
  const std::string deep = R"({"state":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::pair<int, std::string> bad[] = {{9, "not json"}, {1, "[1]"}, {4, R"({"state":"x"})"}, {4, deep}};
  for (const auto& [type, payload] : bad) {
    tunnel_->Report(type, payload);
    const auto warns = Texts(Logs().Take(), ::Log_Level_Warn);
    ASSERT_EQ(warns.size(), 1u) << payload;
    EXPECT_EQ(warns[0].rfind("解析上报数据失败: ", 0), 0u) << warns[0];
  }
  EXPECT_EQ(tunnel_->GetState(), ::Tunnel_State_IDLE);
  EXPECT_EQ(tunnel_->GetFrpcState(), 0);
}

}  // namespace
}  // namespace tunlab::service::testing
