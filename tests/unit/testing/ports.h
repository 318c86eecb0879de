// Ports on 127.0.0.1 for servers that tests start.
#pragma once

#include <chrono>

namespace tunlab::testing {

// A port of 127.0.0.1 that nothing listens on right now.
int FreePort();

// Polls until a server accepts on the port of 127.0.0.1, for programs that do
// not say when they are ready; false once `limit` has passed.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tunlab::testing
