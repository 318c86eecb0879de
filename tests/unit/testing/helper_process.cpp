#include "testing/helper_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tunlab::testing {

HelperProcess::HelperProcess(std::vector<std::string> argv, int stdout_fd) {
  // Everything the child needs is made before fork: after it, only calls that
  // are safe in a copy of a multi-threaded process.
  std::vector<char*> args;
  args.reserve(argv.size());
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork " + argv.at(0));
  if (pid_ != 0) return;
  // The death signal survives exec; the parent check covers a parent that
  // was gone before the signal was armed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
  ::execv(args[0], args.data());
  ::_exit(127);
}

HelperProcess::~HelperProcess() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tunlab::testing
