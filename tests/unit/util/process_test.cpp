#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tunlab::util {
namespace {

std::unique_ptr<ChildProcess> shell(const std::string& script, const std::string& dir = "") {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.dir = dir;
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  auto p = ChildProcess::Start(o);
  EXPECT_TRUE(p) << p.Err().Text();
  return p ? std::move(*p) : nullptr;
}

TEST(Process, StreamsAndExitCode) {
  ::signal(SIGPIPE, SIG_IGN);
  auto p = shell("read x; echo \"got:$x\"; printf 'err\\r\\n' >&2; pwd; exit 3", "/tmp");
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WriteStdin("hello\n"));
  LineReader out(p->StdoutFd());
  LineReader err(p->StderrFd());
  EXPECT_EQ(out.Next(), "got:hello");
  EXPECT_EQ(out.Next(), "/tmp");
  EXPECT_EQ(out.Next(), std::nullopt);
  EXPECT_EQ(err.Next(), "err");
  EXPECT_EQ(p->Wait(), 3);
  EXPECT_EQ(p->Kill().Text(), "os: process already finished");
  // Writing to a child that is gone fails instead of killing us.
  EXPECT_TRUE(p->WriteStdin(std::string(1 << 17, 'x')));
}

// A descriptor the daemon left inheritable (a listening socket, a log file)
// must not live on in a child: a leftover frpc would hold it after the daemon.
TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  // No O_CLOEXEC, and a number that ls does not take for its own directory.
  const int null = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(null, F_DUPFD, 50);
  ::close(null);
  ASSERT_GE(leaked, 50);
  auto p = shell("ls /proc/self/fd");
  ASSERT_TRUE(p);
  LineReader out(p->StdoutFd());
  std::vector<std::string> fds;
  while (auto line = out.Next()) fds.push_back(*line);
  EXPECT_EQ(p->Wait(), 0);
  ::close(leaked);
  // 0-2, and the directory ls reads the list from.
  EXPECT_LE(fds.size(), 4u) << testing::PrintToString(fds);
  EXPECT_TRUE(std::find(fds.begin(), fds.end(), std::to_string(leaked)) == fds.end()) << leaked;
}

TEST(Process, StdinWritesNeverWaitForTheChild) {
  ::signal(SIGPIPE, SIG_IGN);
  auto p = shell("sleep 0.3; wc -c");
  ASSERT_TRUE(p);
  const std::string data(1 << 20, 'x');
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(p->WriteStdin(data));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  EXPECT_GT(p->PendingStdin(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->PendingStdin() > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(p->FlushStdin());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p->CloseStdin();
  LineReader out(p->StdoutFd());
  EXPECT_EQ(out.Next(), std::to_string(data.size()));  // every byte arrived, in one piece
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Process, KillEndsAHangingChild) {
  auto p = shell("sleep 60");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Exited());
  EXPECT_FALSE(p->Kill());
  EXPECT_EQ(p->Wait(), -1);
  EXPECT_TRUE(p->Exited());
}

TEST(Process, MissingProgram) {
  SpawnOptions o;
  o.path = "/nonexistent/frpc";
  auto p = ChildProcess::Start(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.Err().Text(), "fork/exec /nonexistent/frpc: no such file or directory");
}

TEST(LineReader, SplitsCutsAndKeepsTheLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = "a\r\nb\r\r\n" + std::string(10, 'x') + "\nlast";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  LineReader r(fds[0], 4);
  EXPECT_EQ(r.Next(), "a");
  EXPECT_EQ(r.Next(), "b\r");
  EXPECT_EQ(r.Next(), "xxxx");
  EXPECT_EQ(r.Next(), "xxxx");
  EXPECT_EQ(r.Next(), "xx");
  EXPECT_EQ(r.Next(), "last");
  EXPECT_EQ(r.Next(), std::nullopt);
  ::close(fds[0]);
}

// The same lines whatever pieces the bytes come in, with lines taken
// between the pieces.
TEST(LineSplitter, PiecesDoNotMatter) {
  const std::string data = "a\r\nb\r\r\n" + std::string(10, 'x') + "\n\nlast";
  const std::vector<std::string> want = {"a", "b\r", "xxxx", "xxxx", "xx", "", "last"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, data.size()}) {
    SCOPED_TRACE(piece);
    LineSplitter lines(4);
    std::vector<std::string> got;
    std::string line = "stale";
    for (std::size_t at = 0; at < data.size(); at += piece) {
      lines.Append(std::string_view(data).substr(at, piece));
      while (lines.Next(line)) got.push_back(line);
    }
    lines.Finish();
    while (auto l = lines.Next()) got.push_back(*l);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tunlab::util
