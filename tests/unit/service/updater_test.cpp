#include "service/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "embed/resources.h"
#include "net/dialer.h"
#include "service/fake_service_fixture.h"
#include "testing/temp_dir.h"

namespace tunlab::service::testing {
namespace {

using nlohmann::json;
using tunlab::testing::FileMode;
using tunlab::testing::ReadFile;
using tunlab::testing::WriteFile;
namespace fs = std::filesystem;

// Used only as a file name: 32 hex digits, the form a finished download has on disk.
constexpr const char* kMd5OfA = "0cc175b9c0f1b6a831c399e269772661";  // "a"

json task(const std::string& name, const std::string& content, const std::string& type = "bin") {
  return {{"ver", "2.0.0"},          {"name", name},       {"type", type},           {"target", "__frpc__"},
          {"note", name + " notes"}, {"time", 1714521600}, {"content_text", content}};
}

class UpdaterTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_FALSE(embed::Init());
    api::ApiOptions o;
    o.endpoints = fake_->Endpoints();
    o.timeout = std::chrono::seconds(10);
    o.dialer = net::GetApiDialContextFn(*cfg_);
    api_ = std::make_unique<api::API>(o);
    api_->SetToken("test-token");
  }
  void TearDown() override {
    // The updater must go before the base class takes down what it works with. Member order alone
    // would also destroy broadcasts_, which its hook counts in, before the updater.
    updater_.reset();
    FakeServiceTest::TearDown();
  }

  Updater& make() {
    UpdaterHooks hooks;
    hooks.broadcast = [this] { ++broadcasts_; };
    hooks.frpc_version = [] { return std::string("0.51.0"); };
    hooks.update_available = [this](std::string offer) {
      std::lock_guard lk(offers_mu_);
      offers_.push_back(std::move(offer));
    };
    updater_ = std::make_unique<Updater>(*cfg_, *api_, std::move(hooks));
    return *updater_;
  }
  void offer(const json& tasks) { fake_->State({{"updates", {{"tasks", tasks}}}}); }

  // The state once the download has ended.
  ::SoftwareUpdate checkAndWait() {
    updater_->CheckUpdate();
    updater_->WaitDownload();
    return updater_->State();
  }
  int downloads() {
    int n = 0;
    for (const auto& r : fake_->Requests()) n += std::string(r["path"]).starts_with("/files/");
    return n;
  }
  bool logged(::Log_Level level, const std::string& text) {
    for (const auto& r : Logs().Take()) {
      if (r.level() == level && r.data().find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<api::API> api_;
  std::unique_ptr<Updater> updater_;
  std::atomic<int> broadcasts_{0};
  std::mutex offers_mu_;
  std::vector<std::string> offers_;  // what the update_available hook was told
};

TEST_F(UpdaterTest, TickChecksOnlyWhenTheIntervalHasPassed) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::int64_t interval;
    std::int64_t ago;
    bool checks;
  };
  for (const Case c :
       {Case{0, 100000, false}, Case{-1, 100000, false}, Case{3600, 3590, false}, Case{3600, 3600, true}}) {
    cfg_->Mutate([&](config::Config& k) {
      k.UpdateInterval = c.interval;
      k.UpdateLastCheck = now - c.ago;
    });
    fake_->Admin("DELETE", "/admin/requests");
    make().Tick();
    if (c.checks) {
      EXPECT_TRUE(Eventually([&] { return fake_->Requests().size() == 1; }));
    }
    updater_.reset();  // joins a check
    // A check counts as done at its start, failed or not.
    std::shared_lock lk(cfg_->Mutex());
    EXPECT_EQ(cfg_->UpdateLastCheck >= now, c.checks) << c.interval << " " << c.ago;
  }
}

TEST_F(UpdaterTest, NoOfferLeavesNoUpdateAndCleansLeftovers) {
  fs::create_directory("Update");
  for (const char* name : {"update.exe", "tasks.json", kMd5OfA, "0123456789abcdef0123456789abcdef.exe", "keep.txt"}) {
    WriteFile(fs::path("Update") / name, "x");
  }
  offer(json::array());
  make().CheckUpdate();
  EXPECT_EQ(updater_->State().status(), ::SoftwareUpdate_Status_NoUpdate);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("Update")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(logged(::Log_Level_Info, "清理残留更新文件: update.exe"));
  const json form = fake_->Requests().back()["form"];
  EXPECT_EQ(form["components"][0], "frpc=0.51.0,tunlab-service=" + std::string(util::BuildVersion()));
  EXPECT_TRUE(offers_.empty());
}

TEST_F(UpdaterTest, DownloadsEveryFileThenIsReadyWithTheJoinedNotes) {
  offer(json::array({task("frpc", "new frpc"), task("tunlab-service", "new service")}));
  make();
  const ::SoftwareUpdate s = checkAndWait();
  EXPECT_EQ(s.status(), ::SoftwareUpdate_Status_Ready);
  EXPECT_EQ(s.download_total(), 19u);
  EXPECT_EQ(s.download_completed(), 19u);
  EXPECT_EQ(s.release_note(),
            "frpc v2.0.0 (2024-05-01)\nfrpc notes\n\ntunlab-service v2.0.0 (2024-05-01)\ntunlab-service notes");
  const Updater::Ready ready = updater_->ReadyState();
  ASSERT_EQ(ready.tasks.size(), 2u);
  const std::string file = "Update/" + ready.tasks[0].Md5;
  EXPECT_EQ(ReadFile(file), "new frpc");
  EXPECT_EQ(FileMode(file), 0755u);
  EXPECT_TRUE(Eventually([&] { return broadcasts_.load() >= 2; }));  // the check's and the download's end
  EXPECT_TRUE(logged(::Log_Level_Info, "更新准备完成"));
  EXPECT_EQ(offers_, std::vector<std::string>{"frpc v2.0.0, tunlab-service v2.0.0"});

  // Files already there with the right digest are not fetched again and count as done.
  const int before = downloads();
  const ::SoftwareUpdate again = checkAndWait();
  EXPECT_EQ(again.status(), ::SoftwareUpdate_Status_Ready);
  EXPECT_EQ(again.download_completed(), 19u);
  EXPECT_EQ(downloads(), before);
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNoFileAndSayWhy) {
  struct Case {
    std::string name;
    json task;
    ::Log_Level level;
    std::string log;
  };
  json off_by_one = task("frpc", "new frpc");
  off_by_one["serve"] = {{"length", 9}};
  json corrupt = task("frpc", "new frpc");
  corrupt["serve"] = {{"corrupt", true}};
  json missing = task("frpc", "new frpc");
  missing["serve"] = {{"status", 404}};
  json no_sig = task("frpc", "new frpc");
  no_sig["sig"] = "";
  json short_md5 = task("frpc", "new frpc");
  short_md5["md5"] = std::string(31, 'a');
  json gzip = task("frpc", "x", "bin-gzip");
  gzip["sig"] = "AAAA";
  json longer = task("frpc", "new frpc");
  longer["size"] = 4;
  const Case cases[] = {
      {"length one byte off", off_by_one, ::Log_Level_Error, "下载失败: 文件大小不匹配 (8 != 9)"},
      {"digest differs", corrupt, ::Log_Level_Error, "下载失败: MD5 校验失败 ("},
      {"not found", missing, ::Log_Level_Error, "下载失败: 404 Not Found"},
      {"gzip type", gzip, ::Log_Level_Warn, "无法解析更新数据: frpc v2.0.0 未知更新类型 bin-gzip"},
      {"no signature", no_sig, ::Log_Level_Warn, "无法解析更新数据: frpc v2.0.0 缺少下载信息"},
      {"short md5", short_md5, ::Log_Level_Warn, "无法解析更新数据: frpc v2.0.0 MD5 必须为 32 位十六进制字符串"},
      {"body longer than its size", longer, ::Log_Level_Error, "下载失败: 文件大小不匹配"},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(json::array({c.task}));
    EXPECT_EQ(checkAndWait().status(), ::SoftwareUpdate_Status_Failed);
    EXPECT_TRUE(logged(c.level, c.log));
    EXPECT_TRUE(fs::is_empty("Update")) << fs::directory_iterator("Update")->path();
  }
}

TEST_F(UpdaterTest, PageTaskEndsReadyWithItsAddressAndDropsTheDownloads) {
  json page = {{"ver", "4.0.0"},
               {"name", "tunlab"},
               {"type", "url-open"},
               {"url", "https://example.invalid/dl"},
               {"note", "by hand"}};
  offer(json::array({task("frpc", "new frpc"), page, task("never", "not fetched")}));
  make();
  const ::SoftwareUpdate s = checkAndWait();
  EXPECT_EQ(s.status(), ::SoftwareUpdate_Status_Ready);
  EXPECT_EQ(s.update_url(), "https://example.invalid/dl");
  EXPECT_EQ(s.release_note(), "by hand");
  EXPECT_EQ(downloads(), 1);
  EXPECT_TRUE(fs::is_empty("Update"));
  EXPECT_TRUE(logged(::Log_Level_Info, "更新准备完成: 需要用户手动更新"));
}

TEST_F(UpdaterTest, ANewCheckCancelsTheRunningDownload) {
  json slow = task("frpc", std::string(200000, 'z'));
  slow["serve"] = {{"rate", 20000}};
  offer(json::array({slow}));
  make().CheckUpdate();
  ASSERT_TRUE(Eventually([&] { return updater_->State().download_completed() > 0; }));
  EXPECT_TRUE(updater_->Downloading());
  updater_->ResetState(::SoftwareUpdate_Status_NoUpdate);
  updater_->WaitDownload();
  EXPECT_FALSE(updater_->Downloading());
  EXPECT_EQ(updater_->State().status(), ::SoftwareUpdate_Status_Failed);
  EXPECT_TRUE(logged(::Log_Level_Error, "下载失败: 更新下载已取消"));
  EXPECT_TRUE(fs::is_empty("Update"));
}

TEST_F(UpdaterTest, CheckFailuresAreLoggedAndStopCutsAStalledCheckShort) {
  fake_->State({{"updates", {{"tasks", json::array({task("frpc", "x")})}, {"sign", "bad"}}}});
  make();
  EXPECT_EQ(checkAndWait().status(), ::SoftwareUpdate_Status_Failed);
  EXPECT_TRUE(logged(::Log_Level_Error, "更新检查失败: 更新任务签名校验失败: "));

  fake_->AllEndpoints("stall");
  fake_->Admin("DELETE", "/admin/requests");
  cfg_->Mutate([](config::Config& k) { k.UpdateLastCheck = 0; });
  updater_->Tick();
  ASSERT_TRUE(
      Eventually([&] { return !fake_->Requests().empty() && fake_->Requests().back()["path"] == "system/update"; }));
  const auto began = std::chrono::steady_clock::now();
  updater_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(updater_->State().status(), ::SoftwareUpdate_Status_NoUpdate);
  fake_->Release();
}

// A check waits for the network without the state lock: readers of the
// state go on meanwhile, and a reset made while the request runs (updates
// turned off) is not undone by the answer that comes afterwards.
TEST_F(UpdaterTest, AStalledCheckHoldsUpNeitherTheStateNorAReset) {
  offer(json::array({task("frpc", "a")}));
  make();
  fake_->AllEndpoints("stall");
  std::jthread check([&] { updater_->CheckUpdate(); });
  ASSERT_TRUE(
      Eventually([&] { return !fake_->Requests().empty() && fake_->Requests().back()["path"] == "system/update"; }));

  const int broadcasts = broadcasts_.load();
  auto reader = std::async(std::launch::async, [&] {
    const auto status = updater_->State().status();
    updater_->ResetState(::SoftwareUpdate_Status_NoUpdate);
    return status;
  });
  EXPECT_EQ(reader.wait_for(2s), std::future_status::ready) << "the state waited for the stalled check";
  fake_->Release();
  EXPECT_EQ(reader.get(), ::SoftwareUpdate_Status_NoUpdate);
  check.join();
  updater_->WaitDownload();
  EXPECT_EQ(updater_->State().status(), ::SoftwareUpdate_Status_NoUpdate);
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(broadcasts_.load(), broadcasts);
}

}  // namespace
}  // namespace tunlab::service::testing
