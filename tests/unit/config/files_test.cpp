#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_json.h"
#include "testing/temp_dir_fixture.h"

namespace tunlab::config {
namespace {

using ::testing::ElementsAre;
using testing::TempDirTest;

class WriteWithBackupTest : public TempDirTest {};

TEST_F(WriteWithBackupTest, EveryStepLeavesOnlyCompleteFiles) {
  const std::string old_text = R"({"token": "old"})";
  const std::string new_text = R"({"token": "new"})";
  Write("config.json", old_text);
  // A leftover of an interrupted save, readable by others.
  Write("config.json.tmp", "{\"tok");
  ASSERT_EQ(::chmod("config.json.tmp", 0644), 0);

  std::vector<WriteStep> seen;
  auto observe = [&](WriteStep step) {
    seen.push_back(step);
    switch (step) {
      case WriteStep::kTempSynced:
        EXPECT_THAT(Files(), ElementsAre("config.json", "config.json.tmp"));
        EXPECT_EQ(Read("config.json"), old_text);
        EXPECT_EQ(Read("config.json.tmp"), new_text);
        EXPECT_EQ(Mode("config.json.tmp"), 0600u);
        break;
      case WriteStep::kOldMovedAside:
        EXPECT_THAT(Files(), ElementsAre("config.json.bak", "config.json.tmp"));
        EXPECT_EQ(Read("config.json.bak"), old_text);
        EXPECT_EQ(Read("config.json.tmp"), new_text);
        break;
      case WriteStep::kNewInPlace:
        EXPECT_THAT(Files(), ElementsAre("config.json", "config.json.bak"));
        EXPECT_EQ(Read("config.json"), new_text);
        EXPECT_EQ(Read("config.json.bak"), old_text);
        break;
    }
  };
  ASSERT_FALSE(WriteWithBackup("config.json", new_text, observe));
  EXPECT_THAT(seen, ElementsAre(WriteStep::kTempSynced, WriteStep::kOldMovedAside, WriteStep::kNewInPlace));
  EXPECT_EQ(Mode("config.json"), 0600u);
}

TEST_F(WriteWithBackupTest, FirstSaveHasNoBackup) {
  ASSERT_FALSE(WriteWithBackup("config.json", "{}"));
  EXPECT_THAT(Files(), ElementsAre("config.json"));
}

// A save that dies after any step leaves files from which the next load
// recovers a complete configuration without complaint: the old one until the
// new file is in place, the new one after.
TEST_F(WriteWithBackupTest, CrashAfterAnyStepLoadsACompleteConfig) {
  struct Crash {};
  for (const WriteStep crash_at : {WriteStep::kTempSynced, WriteStep::kOldMovedAside, WriteStep::kNewInPlace}) {
    for (const auto& name : Files()) std::filesystem::remove_all(name);
    auto c = *LoadConfig("config.json", false);
    c->Token = "old";
    ASSERT_FALSE(c->Save());
    c->Token = "new";
    auto text = EncodeConfig(*c);
    ASSERT_TRUE(text.Ok());
    EXPECT_THROW(WriteWithBackup("config.json", *text,
                                 [&](WriteStep step) {
                                   if (step == crash_at) throw Crash{};
                                 }),
                 Crash);

    ::testing::internal::CaptureStdout();
    auto reloaded = LoadConfig("config.json", false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ((*reloaded)->Token, crash_at == WriteStep::kNewInPlace ? "new" : "old");
    EXPECT_EQ((*reloaded)->InstallationId, c->InstallationId);
    // The next save takes over a leftover temporary file.
    ASSERT_FALSE((*reloaded)->Save());
    EXPECT_FALSE(Exists("config.json.tmp"));
  }
}

class ReadTest : public TempDirTest {};

TEST_F(ReadTest, ContentMissingFileAndDirectory) {
  // Larger than one read chunk, with a NUL inside: nothing is cut short.
  std::string big(40000, 'x');
  big[20000] = '\0';
  Write("big", big);
  Write("empty", "");
  EXPECT_EQ(*ReadWholeFile("big"), big);
  EXPECT_EQ(*ReadWholeFile("empty"), "");
  EXPECT_EQ(**ReadFileIfExists("big"), big);

  EXPECT_EQ(*ReadFileIfExists("none"), std::nullopt);
  EXPECT_EQ(ReadWholeFile("none").Err().Text(), "open none: no such file or directory");

  // A directory opens but does not read: the error names the step that failed.
  ASSERT_EQ(::mkdir("dir", 0700), 0);
  EXPECT_EQ(ReadWholeFile("dir").Err().Text(), "read dir: is a directory");
  EXPECT_EQ(ReadFileIfExists("dir").Err().Text(), "read dir: is a directory");
}

// A FIFO would hold the reader until some writer came, a device may never
// end: neither is read. The read runs aside, so a reader that blocks shows
// as a failure and is let go by a writer of the test's own.
TEST_F(ReadTest, OnlyRegularFilesAreRead) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  auto read = std::async(std::launch::async, [] { return ReadFileIfExists("fifo"); });
  const bool returned = read.wait_for(5s) == std::future_status::ready;
  if (!returned) ::close(::open("fifo", O_WRONLY | O_NONBLOCK));
  auto fifo = read.get();
  EXPECT_TRUE(returned) << "the read waited for a writer";
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.Err().Text(), "open fifo: not a regular file");

  std::filesystem::create_symlink("/dev/null", "device");
  auto device = ReadFileIfExists("device");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.Err().Text(), "open device: not a regular file");
  EXPECT_EQ(ReadWholeFile("device").Err().Text(), "open device: not a regular file");
}

}  // namespace
}  // namespace tunlab::config
