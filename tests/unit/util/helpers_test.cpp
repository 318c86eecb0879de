#include "util/helpers.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace tunlab::util {
namespace {

using namespace std::chrono_literals;

TEST(Helpers, RandomPasswordUsesTheAlphabet) {
  const std::string p = RandomPassword(24);
  ASSERT_EQ(p.size(), 24u);
  // Many draws so that every alphabet position is likely to be hit.
  const std::string many = RandomPassword(20000);
  for (char c : many) {
    EXPECT_NE(kDefaultPasswordAlphabet.find(c), std::string_view::npos) << c;
    // The default alphabet leaves out the letters u to z.
    EXPECT_FALSE(c >= 'u' && c <= 'z') << c;
  }
  EXPECT_EQ(RandomPassword(50, "ab").find_first_not_of("ab"), std::string::npos);
  EXPECT_EQ(RandomPassword(0), "");
}

TEST(Helpers, HumanSize) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  // The unit is chosen before rounding: 1048575 is still below 1 MiB, so it stays in KiB, and
  // 1023.999 rounds up to 1024.0.
  for (const auto& [n, text] : cases) EXPECT_EQ(HumanSize(n), text) << n;
}

TEST(Helpers, OsVersionParsing) {
  EXPECT_EQ(OsVersionFrom("5.10.176-2-amd64"), "5.10");
  EXPECT_EQ(OsVersionFrom("4.14"), "4.14");
  EXPECT_EQ(OsVersionFrom("6.1.0-rc1"), "6.1");
  // Both a major and a minor number are required; anything less gives an empty string.
  EXPECT_EQ(OsVersionFrom("5"), "");
  EXPECT_EQ(OsVersionFrom("abc"), "");
  EXPECT_FALSE(OsVersion().empty());
}

class InTempDir : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Path().string();
};

using UnixPipe = InTempDir;

// A socket file as a killed daemon leaves it: bound, then closed unremoved.
void leaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST_F(UnixPipe, ReplacesStaleSocketAndIsPrivate) {
  const std::string path = dir_ + "/ctl.sock";
  leaveStaleSocket(path);
  auto l = CreateUnixPipe(path);
  ASSERT_TRUE(l) << l.Err().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the private bind directory is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  ::close(*accepted);
  ::close(c);
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UnixPipe, AnythingButAStaleSocketAtThePathStaysAndFails) {
  const std::string path = dir_ + "/ctl.sock";
  const std::string no_socket = "listen unix " + path + ": bind: file exists and is not a socket";
  {
    std::ofstream(path) << "the user's notes";
    auto l = CreateUnixPipe(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.Err().Text(), no_socket);
    EXPECT_EQ(tunlab::testing::ReadFile(path), "the user's notes");
    std::filesystem::remove(path);
  }
  {
    std::filesystem::create_directory(path);
    auto l = CreateUnixPipe(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.Err().Text(), no_socket);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);
  }
  {
    // A link to a stale socket is no socket itself: whatever it points at stays too.
    leaveStaleSocket(dir_ + "/other.sock");
    std::filesystem::create_symlink(dir_ + "/other.sock", path);
    EXPECT_FALSE(CreateUnixPipe(path));
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    std::filesystem::remove(path);
  }
  // A server that still accepts there keeps its socket.
  auto live = CreateUnixPipe(path);
  ASSERT_TRUE(live) << live.Err().Text();
  auto second = CreateUnixPipe(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.Err().Text(), "listen unix " + path + ": bind: address already in use");
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(c);
  // Nothing of the private bind directories is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(InTempDir, OpenUrlRunsTheOpener) {
  EXPECT_FALSE(OpenUrl("http://x", /*in_docker=*/true));  // nothing is started
  // Saved because setenv changes PATH for the whole process; it is put back at the end.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now names only the empty temporary directory, so no opener can be found.
  EXPECT_EQ(OpenUrl("http://x", false).Text(), "exec: \"xdg-open\": executable file not found in $PATH");
  const std::string opener = dir_ + "/xdg-open";
  { std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > " << dir_ << "/opened\nexit ${FAIL:-0}\n"; }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv("PATH", (dir_ + ":" + old_path).c_str(), 1);
  // The file is read right afterwards, so the opener must have finished by the time this returns.
  EXPECT_FALSE(OpenUrl("web+tunlabl://connect?a=b", false));
  std::string opened;
  std::getline(std::ifstream(dir_ + "/opened"), opened);
  EXPECT_EQ(opened, "web+tunlabl://connect?a=b");
  ::setenv("FAIL", "3", 1);
  EXPECT_EQ(OpenUrl("x", false).Text(), "exit status 3");
  ::unsetenv("FAIL");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(Helpers, InterruptsArriveOneAfterAnother) {
  Channel<std::monostate> signals(4);
  auto relay = OnInterrupt([&] { signals.Send(std::monostate{}); });
  std::optional<std::monostate> got;
  // Taken by the caller's look, on the caller's thread.
  relay->Poll();
  EXPECT_EQ(signals.RecvFor(0ms, got), RecvStatus::kTimeout);
  ::raise(SIGINT);
  relay->Poll();
  EXPECT_EQ(signals.RecvFor(0ms, got), RecvStatus::kOk);
  relay->Poll();
  EXPECT_EQ(signals.RecvFor(0ms, got), RecvStatus::kTimeout);
  // Then as they come, on the relay's thread.
  relay->Relay();
  ::raise(SIGINT);
  EXPECT_EQ(signals.RecvFor(5s, got), RecvStatus::kOk);
  ::raise(SIGTERM);
  EXPECT_EQ(signals.RecvFor(5s, got), RecvStatus::kOk);
  EXPECT_EQ(signals.RecvFor(20ms, got), RecvStatus::kTimeout);
}

}  // namespace
}  // namespace tunlab::util
