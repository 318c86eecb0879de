// A stop signal that is closed once and observed by many: the "queue that is
// closed, never sent on" of the daemon's stop sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "util/fd.h"

namespace tunlab::util {

class Done {
 public:
  Done() = default;
  ~Done() = default;
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  // Closes the signal; later calls do nothing. Returns true for the first call.
  bool Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  void Wait() const;
  // Waits at most d; true when the signal is closed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return IsClosed(); });
  }

  // A descriptor that turns readable when the signal closes, so that a poll
  // on a socket can watch the signal too. Made on first use (most signals
  // never need one) and owned by the signal; -1 when none can be made.
  int WakeFd() const;

  // Lets another primitive's waiters wake up when this signal closes: on
  // Close, `mu` is locked and `cv` notified. Register before taking `mu`.
  struct WatchEntry {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  class Watch {
   public:
    Watch(const Done* done, std::mutex& mu, std::condition_variable& cv);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const Done* done_;
    std::list<WatchEntry>::iterator it_;
  };

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::list<WatchEntry> watchers_;
  mutable UniqueFd wake_fd_;  // under mu_
};

// Whether an optional context has ended; no context never ends.
inline bool ContextEnded(const Done* ctx) { return ctx != nullptr && ctx->IsClosed(); }

}  // namespace tunlab::util
