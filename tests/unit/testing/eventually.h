// Waiting for something that happens on another thread or in another process
// without a notice the test could wait on: the condition is polled, with a
// deadline, so a test fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tunlab::testing {

// True once `done` holds, false if it still does not after `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tunlab::testing
