// Programs a test runs beside itself: stand-in servers, nghttpd. Each dies
// with the test process, even one killed outright, so a crashed or timed-out
// test cannot leave them behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tunlab::testing {

// The kernel kills the helper when the thread that started it ends: start it
// from a thread that outlives it (the test's own), not a short-lived worker.
class HelperProcess {
 public:
  // Runs argv[0], an absolute path, with the rest as arguments; its standard
  // output goes to stdout_fd when that is not -1.
  explicit HelperProcess(std::vector<std::string> argv, int stdout_fd = -1);
  // Terminates the helper and collects it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tunlab::testing
