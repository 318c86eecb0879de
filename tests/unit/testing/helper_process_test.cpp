// Helpers outlive nothing: a test process killed outright takes its helper
// processes with it, both those it starts itself and the fake frpc that the
// code under test starts.
#include "testing/helper_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "util/process.h"

namespace tunlab::testing {
namespace {

using namespace std::chrono_literals;

// Running, as opposed to gone or a zombie that no one has collected yet
// (what is left when a reaper such as pid 1 of a container does not reap).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state)) return false;
  return state != "Z";
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// In a forked stand-in for a test process: starts a helper that would run
// for a minute and, the way the supervisor does, a fake frpc that ignores
// "stop" and the end of its input; reports their pids on `fd` once both run
// and waits to be killed.
[[noreturn]] void standInTest(int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // not to outlive this test either
  HelperProcess sleeper({"/bin/sleep", "60"});
  ::setenv("FAKE_FRPC_SCRIPT", "hang", 1);
  util::SpawnOptions o;
  o.path = FAKE_FRPC_PATH;
  o.args = {"-f", "--watch", std::to_string(::getpid())};
  o.pipe_stdin = o.pipe_stdout = true;
  auto frpc = util::ChildProcess::Start(o);
  const bool started = frpc && util::LineReader((*frpc)->StdoutFd()).Next().has_value();
  const pid_t pids[2] = {sleeper.Pid(), started ? (*frpc)->Pid() : -1};
  (void)!::write(fd, pids, sizeof pids);
  for (;;) ::pause();
}

// Killed, not yet collected: the fake frpc's --watch still sees the test
// process, so only the change of parent can tell it to go.
TEST(HelperProcess, DiesWithAKilledTestProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) standInTest(fds[1]);
  ::close(fds[1]);
  pid_t pids[2] = {-1, -1};
  const bool reported = ::read(fds[0], pids, sizeof pids) == static_cast<ssize_t>(sizeof pids);
  ::close(fds[0]);
  const bool running = reported && pids[1] > 0 && alive(pids[0]) && alive(pids[1]);

  ::kill(test, SIGKILL);
  const bool sleeper_gone = goneWithin(pids[0], 5s);
  const bool frpc_gone = goneWithin(pids[1], 5s);
  ::waitpid(test, nullptr, 0);
  ASSERT_TRUE(running) << "the helper or the fake frpc did not start";
  EXPECT_TRUE(sleeper_gone) << "helper " << pids[0] << " outlived its test";
  EXPECT_TRUE(frpc_gone) << "fake frpc " << pids[1] << " outlived its test";
}

TEST(HelperProcess, EndsWithItsOwner) {
  pid_t pid;
  {
    HelperProcess sleeper({"/bin/sleep", "60"});
    pid = sleeper.Pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace tunlab::testing
