// The frpc version state: the feature table and the "-v" probe against
// fake-frpc, with its fallback to the remembered version.
#include "service/frpc_version.h"

#include <fstream>
#include <sstream>

#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

// Checks how a version string maps to a feature level, then runs FrpcVersion's probe against a
// fake frpc steered by environment variables. Each fixture case starts with a remembered version
// in the config and a short timeout. A valid answer reaches the getter, both hooks, the log and
// config.json; a failed probe leaves the remembered version in use with loaded false. The
// variables must be set before LoadFrpcVersion, because the child process inherits them when it
// starts.
TEST(FrpcFeatureLevel, FirstEntryAboveTheVersion) {
  // The level is the index of the first table entry above the version. Entry 2 is
  // 0.45.0-orvex-6.2: orvex-3 lies below it and gets 2, while 6.2 itself passes it and gets 3. The
  // leading numbers outrank the suffix, so 0.52.0-orvex-1 is still the latest level.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"0.36.0-orvex-9", 0},
      {"0.37.0-orvex-1.1", 1},
      {"0.45.0-orvex-3", 2},
      {"0.45.0-orvex-6.2", 3},  // equal to an entry does not count as below it
      {"0.45.0-orvex-7", 4},
      {"0.51.0-orvex-4", 5},
      {"0.51.0-orvex-6", 5},
      {"0.51.0-orvex-7", kFrpcLevelLatest},
      {"0.52.0-orvex-1", kFrpcLevelLatest},
  };
  for (const auto& [v, level] : cases) EXPECT_EQ(FrpcFeatureLevel(v), level) << v;
}

class FrpcVersionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    cfg_->Mutate([](config::Config& c) {
      c.LastFrpcVersion = "0.45.0-orvex-3";
      c.FrpcVersionTimeout = 1;
    });
    ::unsetenv("FAKE_FRPC_VERSION_DELAY_MS");
  }
  void TearDown() override {
    ::unsetenv("FAKE_FRPC_VERSION");
    ::unsetenv("FAKE_FRPC_VERSION_DELAY_MS");
    ServiceTest::TearDown();
  }
  std::unique_ptr<FrpcVersion> make(const std::string& path = FAKE_FRPC_PATH) {
    return std::make_unique<FrpcVersion>(
        *cfg_, path,
        FrpcVersion::Hooks{[this](const std::string& v) { update_versions_.push_back(v); }, [this] { ++broadcasts_; }});
  }
  std::string savedLastVersion() {
    std::ifstream in(dir_ / "config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string key = "\"last_frpc_version\": \"";
    const auto at = text.find(key);
    if (at == std::string::npos) return "?";
    return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
  }

  std::vector<std::string> update_versions_;
  int broadcasts_ = 0;
};

constexpr const char* kLowWarn = "当前 frpc 版本过低, 无法正常使用部分功能, 请到官网下载最新版安装包覆盖安装";
constexpr const char* kFallback = "未获取到有效 frpc 版本, 将使用上次获取到的版本号 0.45.0-orvex-3";

TEST_F(FrpcVersionTest, ProbeSetsVersionLevelAndRemembersIt) {
  struct Case {
    std::string line;
    std::string version;
    int level;
  } cases[] = {
      {"0.51.0-orvex-7", "0.51.0-orvex-7", kFrpcLevelLatest},
      {"0.45.0-orvex-6.2", "0.45.0-orvex-6.2", 3},
      {"  0.51.0-orvex-4\t", "0.51.0-orvex-4", 5},
      // frpc's own bytes go into update states: made UTF-8 on the way.
      {"0.51.0-orvex-7-\xff", "0.51.0-orvex-7-\xef\xbf\xbd", kFrpcLevelLatest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ::setenv("FAKE_FRPC_VERSION", c.line.c_str(), 1);
    auto v = make();
    Logs().Take();
    v->LoadFrpcVersion();
    const auto got = v->GetFrpcVersion();
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.level, c.level);
    EXPECT_TRUE(got.loaded);
    const auto logs = Logs().Take();
    EXPECT_TRUE(Has(logs, ::Log_Level_Info, "frpc 版本 " + c.version));
    EXPECT_EQ(Has(logs, ::Log_Level_Warn, kLowWarn), c.level < kFrpcLevelLatest);
    EXPECT_EQ(savedLastVersion(), c.version);
    EXPECT_EQ(update_versions_.back(), c.version);
  }
  EXPECT_EQ(broadcasts_, 4);
}

TEST_F(FrpcVersionTest, HugeTimeoutStillWaitsForTheAnswer) {
  cfg_->Mutate([](config::Config& c) { c.FrpcVersionTimeout = UINT64_MAX; });
  ::setenv("FAKE_FRPC_VERSION", "0.51.0-orvex-7", 1);
  ::setenv("FAKE_FRPC_VERSION_DELAY_MS", "200", 1);
  auto v = make();
  v->LoadFrpcVersion();
  EXPECT_EQ(v->GetFrpcVersion().version, "0.51.0-orvex-7");
  EXPECT_TRUE(v->GetFrpcVersion().loaded);
}

TEST_F(FrpcVersionTest, InvalidAnswersFallBackToTheRememberedVersion) {
  const std::string lines[] = {"0.51.0-other-77", "v0.51.0-orvex-7", "0.5-orvex-1", ""};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ::setenv("FAKE_FRPC_VERSION", line.c_str(), 1);
    auto v = make();
    Logs().Take();
    v->LoadFrpcVersion();
    const auto got = v->GetFrpcVersion();
    EXPECT_EQ(got.version, "0.45.0-orvex-3");
    EXPECT_EQ(got.level, 2);
    EXPECT_FALSE(got.loaded);
    const auto logs = Logs().Take();
    EXPECT_EQ(Texts(logs, ::Log_Level_Error), std::vector<std::string>{kFallback});
    EXPECT_TRUE(Has(logs, ::Log_Level_Warn, kLowWarn));
  }
}

TEST_F(FrpcVersionTest, MissingFrpcAndTimeOutFallBack) {
  auto missing = make("/nonexistent/frpc");
  Logs().Take();
  missing->LoadFrpcVersion();
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Error),
            (std::vector<std::string>{"无法获取 frpc 版本: fork/exec /nonexistent/frpc: no such file or directory",
                                      kFallback}));
  EXPECT_FALSE(missing->GetFrpcVersion().loaded);
  EXPECT_EQ(missing->GetFrpcVersion().version, "0.45.0-orvex-3");

  ::setenv("FAKE_FRPC_VERSION_DELAY_MS", "5000", 1);
  auto slow = make();
  const auto t0 = std::chrono::steady_clock::now();
  slow->LoadFrpcVersion();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Error), (std::vector<std::string>{"获取 frpc 版本超时", kFallback}));
  EXPECT_FALSE(slow->GetFrpcVersion().loaded);
}

TEST_F(FrpcVersionTest, OneProbeAtATime) {
  cfg_->Mutate([](config::Config& c) { c.FrpcVersionTimeout = 10; });
  ::setenv("FAKE_FRPC_VERSION", "0.51.0-orvex-7", 1);
  ::setenv("FAKE_FRPC_VERSION_DELAY_MS", "2000", 1);
  auto v = make();
  Logs().Take();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string started = (dir_ / "probe-started").string();
  ::setenv("FAKE_FRPC_VERSION_STARTED", started.c_str(), 1);
  std::jthread first([&] { v->LoadFrpcVersion(); });
  // The first probe's frpc is running once it has left its mark.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(started); }, 1500ms));
  ::unsetenv("FAKE_FRPC_VERSION_STARTED");
  // The second call finds the probe running and returns without a result.
  v->LoadFrpcVersion();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(v->GetFrpcVersion().loaded);
  first.join();
  EXPECT_TRUE(v->GetFrpcVersion().loaded);
  EXPECT_EQ(Texts(Logs().Take(), ::Log_Level_Info), std::vector<std::string>{"frpc 版本 0.51.0-orvex-7"});
}

TEST_F(FrpcVersionTest, SettingTheLoadedVersionAgainChangesNothing) {
  auto v = make();
  v->SetFrpcVersion("0.51.0-orvex-9");
  v->SetFrpcVersion("0.51.0-orvex-9");
  EXPECT_EQ(update_versions_, std::vector<std::string>{"0.51.0-orvex-9"});
  EXPECT_EQ(broadcasts_, 1);
  EXPECT_EQ(savedLastVersion(), "0.51.0-orvex-9");
  v->SetFrpcVersion("0.45.0-orvex-7");
  EXPECT_EQ(v->GetFrpcVersion().level, 4);
  EXPECT_EQ(broadcasts_, 2);
}

}  // namespace
}  // namespace tunlab::service::testing
