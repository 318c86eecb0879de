// Replacing files on disk: modes, parents, the fall-back when the target
// cannot simply be replaced, errors, and a writer killed at any moment.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "update/streams.h"
#include "update/update_fixture.h"

namespace tunlab::update {
namespace {

using ::testing::ElementsAre;

class UpdateFileTest : public testing::TempDirTest {
 protected:
  static util::Error update(const std::string& path, const std::string& content) {
    std::istringstream in(content);
    return UpdateFile(path, in);
  }
};

TEST_F(UpdateFileTest, NewFileAndParentsAre0755) {
  const mode_t umask = ::umask(0);  // directories would lose nothing to it
  const util::Error err = update("a/b/frpc", "new");
  ::umask(umask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Read("a/b/frpc"), "new");
  EXPECT_EQ(Mode("a/b/frpc"), 0755u);
  EXPECT_EQ(Mode("a"), 0755u);
  EXPECT_EQ(Mode("a/b"), 0755u);
  EXPECT_THAT(Files(), ElementsAre("a"));
}

TEST_F(UpdateFileTest, ReplacedFileKeepsItsModeAndNoTemporaryStays) {
  Write("frpc", "old content, longer than the new");
  ASSERT_EQ(::chmod("frpc", 0710), 0);
  ASSERT_FALSE(update("frpc", "new"));
  EXPECT_EQ(Read("frpc"), "new");
  EXPECT_EQ(Mode("frpc"), 0710u);
  EXPECT_THAT(Files(), ElementsAre("frpc"));
}

// A directory cannot be renamed over by a file: the fall-back removes it
// when it can and otherwise moves it aside.
TEST_F(UpdateFileTest, TargetThatCannotBeReplacedIsRemovedOrMovedAside) {
  ASSERT_TRUE(std::filesystem::create_directories("empty"));
  ASSERT_FALSE(update("empty", "new"));
  EXPECT_EQ(Read("empty"), "new");

  ASSERT_TRUE(std::filesystem::create_directories("full"));
  Write("full/old", "old");
  ASSERT_EQ(::chmod("full", 0750), 0);
  ASSERT_FALSE(update("full", "new"));
  EXPECT_EQ(Read("full"), "new");
  EXPECT_EQ(Mode("full"), 0750u);
  EXPECT_EQ(Read("full.del/old"), "old");
  EXPECT_THAT(Files(), ElementsAre("empty", "full", "full.del"));
}

TEST_F(UpdateFileTest, ErrorsNameTheStepAndLeaveNoTemporary) {
  ASSERT_TRUE(std::filesystem::create_directories("stuck/in"));
  ASSERT_TRUE(std::filesystem::create_directories("stuck.del/in"));  // the way aside is taken too
  Write("file", "old");
  const std::string long_name(300, 'n');
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"stuck", "原文件移除失败 [stuck]: remove stuck: directory not empty"},
      {"file/x", "父目录创建失败 [file/x]: mkdir file: not a directory"},
      {long_name, "文件状态获取失败 [" + long_name + "]: stat " + long_name + ": file name too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(update(c.path, "new").Text(), c.want);
  EXPECT_TRUE(std::filesystem::is_directory("stuck/in"));
  EXPECT_THAT(Files(), ElementsAre("file", "stuck", "stuck.del"));
}

TEST_F(UpdateFileTest, FailedReadKeepsTheOldFile) {
  Write("frpc", "old");
  const std::string gz = Gzip("new content");
  std::istringstream truncated(gz.substr(0, gz.size() - 6));
  auto reader = GzipReader::Open(truncated);
  ASSERT_TRUE(reader) << reader.Err().Text();
  std::istream in(reader->get());
  EXPECT_EQ(UpdateFile("frpc", in).Text(), "文件写入失败 [frpc]: unexpected EOF");
  EXPECT_EQ(Read("frpc"), "old");
  EXPECT_THAT(Files(), ElementsAre("frpc"));
}

// In a forked child: replaces `path` with `content` over and over, writing
// a byte on `fd` as it begins and after each update. Ends only when killed,
// or with status 1 when an update fails.
[[noreturn]] void updateForever(int fd, const std::string& path, const std::string& content) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    (void)!::write(fd, "u", 1);
    std::istringstream in(content);
    if (UpdateFile(path, in)) ::_exit(1);
  }
}

std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Each round starts from the old file and kills the writer at a random
// moment; every third round only once it has put the new file in place.
TEST_F(UpdateFileTest, KilledWriterAlwaysLeavesACompleteFileInPlace) {
  const std::string old_file = pattern(4 << 20, 1);
  const std::string new_file = pattern((3 << 20) + 17, 2);
  std::mt19937 rng(7);
  for (int i = 0; i < 30; ++i) {
    Write("frpc", old_file);
    ASSERT_EQ(::chmod("frpc", 0751), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) updateForever(fds[1], "frpc", new_file);
    ::close(fds[1]);
    const bool replaced = i % 3 == 0;
    char marks[2];
    const bool began = ::read(fds[0], marks, 1) == 1 && (!replaced || ::read(fds[0], marks + 1, 1) == 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(began);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << i;

    const std::string now = Read("frpc");
    ASSERT_TRUE(now == new_file || (!replaced && now == old_file)) << "round " << i << ": " << now.size() << " bytes";
    ASSERT_EQ(Mode("frpc"), 0751u) << "round " << i;
    // Temporary files of killed writers stay behind; they would fill the disk here.
    for (const auto& name : Files()) {
      if (name != "frpc") std::filesystem::remove(name);
    }
  }
}

}  // namespace
}  // namespace tunlab::update
