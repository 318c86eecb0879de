#include "log/log_file.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>

#include "log/log_fixture.h"

namespace tunlab::log::testing {
namespace {

namespace fs = std::filesystem;

class DailyFiles : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    settings_.file = "auto";
    settings_.stdout_echo = false;
    fs::create_directories(logs());
  }
  fs::path logs() { return dir_ / "Logs"; }

  // A daily file written `days_ago` days before kT0.
  void addDaily(int days_ago) {
    const std::int64_t t = kT0 - days_ago * 86400;
    const fs::path p = logs() / DailyFileName(t);
    std::ofstream(p) << "old\n";
    struct timeval times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }
  std::vector<std::string> names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void restart() {
    auto logger = start();
    ASSERT_TRUE(logger);
    logger->Stop();
  }
};

TEST_F(DailyFiles, OldestGoesWhenTodaysFileIsNew) {
  for (int d = 1; d <= 7; ++d) addDaily(d);
  std::ofstream(logs() / "unrelated.txt") << "x";
  restart();
  EXPECT_EQ(names(), (std::vector<std::string>{"tunlab-service.20240430.log", "tunlab-service.20240501.log",
                                               "tunlab-service.20240502.log", "tunlab-service.20240503.log",
                                               "tunlab-service.20240504.log", "tunlab-service.20240505.log",
                                               "tunlab-service.20240506.log", "unrelated.txt"}));

  // The same day again: seven files including today's, nothing to remove.
  const auto before = names();
  now_ = kT0 + 3600;
  restart();
  EXPECT_EQ(names(), before);
  const std::string today = ReadFile(logs() / "tunlab-service.20240506.log");
  EXPECT_EQ(std::count(today.begin(), today.end(), '\n'), 4);  // two runs: start and stop lines
  EXPECT_EQ(ReadAll(err_), "");
}

TEST_F(DailyFiles, KeepsTheNewestWhenFarOverTheLimit) {
  for (int d = 1; d <= 5; ++d) addDaily(d);
  settings_.file_keep_count = 2;
  restart();
  EXPECT_EQ(names(), (std::vector<std::string>{"tunlab-service.20240505.log", "tunlab-service.20240506.log"}));
}

TEST_F(DailyFiles, KeepCountBelowOneKeepsEverythingAndSaysSo) {
  for (int d = 1; d <= 3; ++d) addDaily(d);
  settings_.file_keep_count = 0;
  restart();
  EXPECT_EQ(names().size(), 4u);
  EXPECT_EQ(ReadAll(err_), "log_file_keep_count 0 is below 1; old log files are kept\n");
}

TEST_F(DailyFiles, UnremovableOldFileIsReportedOnceAndLoggingStarts) {
  for (int d = 1; d <= 2; ++d) addDaily(d);
  // A non-empty directory with a daily name, older than everything: it
  // cannot be removed, even by root.
  const fs::path stuck = logs() / "tunlab-service.20200101.log";
  fs::create_directories(stuck / "inner");
  struct timeval times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimes(stuck.c_str(), times), 0);
  settings_.file_keep_count = 2;
  restart();
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(ReadAll(err_), "unable to remove old log file " + stuck.string() + ": directory not empty\n");
  // The removal of the next oldest went ahead.
  EXPECT_FALSE(fs::exists(logs() / "tunlab-service.20240504.log"));
  EXPECT_TRUE(fs::exists(logs() / "tunlab-service.20240506.log"));
}

TEST_F(DailyFiles, FileThatCannotBeOpenedFailsTheStart) {
  settings_.file = "Logs";  // a directory
  auto logger = Logger::Create(settings_, opts());
  ASSERT_FALSE(logger.Ok());
  EXPECT_EQ(logger.Err().Text(),
            "unable to fix ACL and open log file: open " + (dir_ / "Logs").string() + ": is a directory");
}

}  // namespace
}  // namespace tunlab::log::testing
