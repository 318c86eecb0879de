// Starting a thread at run time. The system may refuse one (a pids or
// process limit, no memory for a stack), and std::thread then throws; every
// component that starts threads while the daemon runs gets that as an error
// value here and refuses or defers its work, rather than letting the
// exception end the process.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "util/error.h"

namespace tunlab::util {

namespace detail {
// Throws the system's refusal while a ThreadStartRefusal is alive.
void ThrowIfThreadStartsRefused();
}  // namespace detail

// Starts `fn` on a new std::thread or std::jthread. On failure `fn` has been
// destroyed without running.
template <class Thread = std::thread, class F>
Result<Thread> StartThread(F&& fn) {
  try {
    detail::ThrowIfThreadStartsRefused();
    return Thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Errorf("cannot start a thread: {}", e.what());
  }
}

// Names the calling thread as `ps -L` and `top -H` show it; the system
// keeps the first 15 bytes. Threads it starts inherit the name.
void NameThisThread(const char* name);

// Names the calling thread for its own life, then gives the old name back:
// for the threads a component starts that it does not name itself.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const char* name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  char old_[16] = {};
};

// While one lives, every StartThread of the process fails as it does under
// the system's thread limit. For tests.
class ThreadStartRefusal {
 public:
  ThreadStartRefusal();
  ~ThreadStartRefusal();
  ThreadStartRefusal(const ThreadStartRefusal&) = delete;
  ThreadStartRefusal& operator=(const ThreadStartRefusal&) = delete;
};

}  // namespace tunlab::util
