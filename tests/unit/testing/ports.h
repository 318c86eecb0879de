// Ports on 127.0.0.1 for servers that tests start.
#pragma once

#include <chrono>
#include <vector>

namespace tunlab::testing {

// A port of 127.0.0.1 that nothing listens on right now.
int FreePort();

// Polls until a server accepts on the port of 127.0.0.1, for programs that do
// not say when they are ready; false once `limit` has passed.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A listening port of 127.0.0.1 that answers no connect: its accept queue
// (backlog 0) is filled first and nothing accepts, so a new connect waits
// for an answer that never comes, as with a stalled server.
class StalledPort {
 public:
  StalledPort();
  ~StalledPort();
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tunlab::testing
