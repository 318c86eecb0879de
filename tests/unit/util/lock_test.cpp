#include "util/lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tunlab::util {
namespace {

using testing::ReadFile;

class Lock : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const std::string path_ = dir_ / "lock.pid";
};

TEST_F(Lock, StaleFileIsTakenOverAndRewritten) {
  { std::ofstream(path_) << "9999999999"; }
  auto lock = AcquireLock(path_, 42);
  ASSERT_TRUE(lock) << lock.Err().Text();
  EXPECT_EQ(ReadFile(path_), "42");
  (*lock)->Close();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Lock, SecondHolderIsRefusedAndContentKept) {
  auto first = AcquireLock(path_, 1234);
  ASSERT_TRUE(first);
  // flock locks belong to open files, so a child process shows the refusal.
  pid_t child = ::fork();
  if (child == 0) {
    auto second = AcquireLock(path_, 5678);
    const bool ok = !second && second.Err().Text() == "failed to lock pid file: resource temporarily unavailable";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(path_), "1234");
}

TEST_F(Lock, MissingDirectoryFailsToOpen) {
  auto lock = AcquireLock(dir_ / "missing/lock.pid", 1);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.Err().Text().rfind("failed to open pid file: ", 0), 0u) << lock.Err().Text();
}

// Holders that come and go must never overlap: a lock taken on a file that
// its previous holder removed meanwhile is no lock at all.
TEST_F(Lock, HoldersThatComeAndGoNeverOverlap) {
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> contenders;
  contenders.reserve(3);
  for (int t = 0; t < 3; ++t) {
    contenders.emplace_back([&] {
      while (!stop) {
        auto lock = AcquireLock(path_, 1);
        if (!lock) continue;
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        holders.fetch_sub(1);
        (*lock)->Close();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  contenders.clear();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tunlab::util
