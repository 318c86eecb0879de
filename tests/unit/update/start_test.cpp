// The whole update as the confirming call runs it, and the renaming of the
// components the update check asks about.
#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.h"
#include "update/update_fixture.h"

namespace tunlab::update {
namespace {

using Tasks = std::vector<std::optional<UpdateTask>>;

// Adds the directory in which StartUpdate writes Update.log.
class StartUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    std::filesystem::create_directory("Logs");
  }
};

TEST_F(StartUpdateTest, AppliesEveryTaskInOrder) {
  Tasks tasks = {offer("bin", "first", "one.txt"), offer("url-open", "page"), offer("bin", "second", "two.txt")};
  ASSERT_FALSE(StartUpdate(tasks, inst_));
  EXPECT_EQ(Read("one.txt"), "first");
  EXPECT_EQ(Read("two.txt"), "second");
  EXPECT_EQ(Read("Logs/Update.log"),
            "校验更新文件...\n执行更新任务...\n"
            "bin-component v1.2.3:\n  => 更新文件 Update/" +
                tasks[0]->Md5 +
                " => one.txt ...\n     + 操作成功完成"
                "bin-component v1.2.3:\n  => 更新文件 Update/" +
                tasks[2]->Md5 +
                " => two.txt ...\n     + 操作成功完成"
                "\n========== 更新操作完成 ==========\n");
  EXPECT_EQ(Mode("Logs/Update.log"), 0644u);
}

// The failure is the log's business: the daemon stops all the same.
TEST_F(StartUpdateTest, FailedTaskStopsTheRestAndEndsWithTheDownloadPage) {
  Write("Logs/Update.log", "an earlier, much longer update log\n");
  Tasks tasks = {offer("exe", "#!/bin/sh\nexit 1\n"), offer("bin", "second", "two.txt")};
  const std::string expected =
      "校验更新文件...\n执行更新任务...\n执行更新任务 exe-component v1.2.3:\n  => 运行 Update/" + tasks[0]->Md5 +
      "\n     - 失败: exit status 1\n\n========== 更新操作完成 ==========\n" +
      "\n更新过程中发生错误, 若启动器无法正常使用请到官网下载最新版覆盖安装:\n\t" + std::string(build::kDownloadUrl) +
      "\n";

  std::string out;
  const util::Error err = ApplyUpdate(
      tasks, [&](std::string_view s) { out.append(s); }, inst_);
  EXPECT_TRUE(err.Is(kErrSomethingHappened));
  EXPECT_EQ(err.Text(), "something happened");
  EXPECT_EQ(out, expected);

  EXPECT_FALSE(StartUpdate(tasks, inst_));
  EXPECT_EQ(Read("Logs/Update.log"), expected);
  EXPECT_FALSE(Exists("two.txt"));
}

// Nothing is applied when any task fails its check; the caller gets the
// error followed by the output so far.
TEST_F(StartUpdateTest, VerificationFailureAppliesNothing) {
  const std::string head = "校验更新文件...\n";
  UpdateTask short_md5 = offer("bin", "x", "bad.txt");
  short_md5.Md5.pop_back();
  UpdateTask bad_sig = offer("bin", "y", "bad.txt", "something else");
  struct Case {
    std::optional<UpdateTask> second;
    std::string want;
  };
  const std::vector<Case> cases = {
      {short_md5, "  更新 bin-component v1.2.3 签名校验失败: MD5 必须为 32 位十六进制字符串\n" + head},
      {bad_sig, "  更新 bin-component v1.2.3 签名校验失败: rsa: verification error\n" + head},
      {std::nullopt, "更新任务为空\n" + head},
  };
  for (const auto& c : cases) {
    Tasks tasks = {offer("bin", "good", "good.txt"), c.second};
    EXPECT_EQ(StartUpdate(tasks, inst_).Text(), c.want);
    EXPECT_EQ(Read("Logs/Update.log"), head);
    EXPECT_FALSE(Exists("good.txt"));
  }
  Tasks none;
  EXPECT_EQ(StartUpdate(none, inst_).Text(), "更新任务为空\n");
}

TEST(FindUpdateComponents, OverrideRenamesTheProductLine) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* override_value;  // nullptr: unset
    Map in, want;
  };
  // An empty override acts like an unset one. With "beta", "tunlab-service" becomes "beta" and
  // "frpc" becomes "beta-frpc", both keeping their versions; when there was no "frpc", "beta-frpc"
  // is still added with an empty version.
  const std::vector<Case> cases = {
      {nullptr, {{"tunlab-service", "3.1.9"}, {"frpc", "0.51.0"}}, {{"tunlab-service", "3.1.9"}, {"frpc", "0.51.0"}}},
      {"", {{"tunlab-service", "3.1.9"}}, {{"tunlab-service", "3.1.9"}}},
      {"beta", {{"tunlab-service", "3.1.9"}, {"frpc", "0.51.0"}}, {{"beta", "3.1.9"}, {"beta-frpc", "0.51.0"}}},
      {"beta", {{"tunlab-service", "3.1.9"}}, {{"beta", "3.1.9"}, {"beta-frpc", ""}}},
  };
  for (const auto& c : cases) {
    // The environment outlives a case, so the variable is set or removed for each one.
    if (c.override_value) {
      ::setenv("TUNLAB_UPDATE_OVERRIDE", c.override_value, 1);
    } else {
      ::unsetenv("TUNLAB_UPDATE_OVERRIDE");
    }
    // FindUpdateComponents edits the map in place, so it works on a copy of the input.
    Map m = c.in;
    FindUpdateComponents(m);
    EXPECT_EQ(m, c.want) << (c.override_value ? c.override_value : "(unset)");
  }
  ::unsetenv("TUNLAB_UPDATE_OVERRIDE");
}

}  // namespace
}  // namespace tunlab::update
