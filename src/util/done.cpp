// Stop signal.
#include "util/done.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tunlab::util {

namespace {

void signal(int fd) {
  const std::uint64_t one = 1;
  // Never read: the descriptor stays readable for every later poll.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

int Done::WakeFd() const {
  std::lock_guard lk(mu_);
  if (!wake_fd_) {
    wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_ && IsClosed()) signal(wake_fd_.Get());
  }
  return wake_fd_.Get();
}

bool Done::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.notify_all();
  if (wake_fd_) signal(wake_fd_.Get());
  for (auto& w : watchers_) {
    // Taking the watcher's mutex orders the wake-up after its predicate check.
    std::lock_guard wl(*w.mu);
    w.cv->notify_all();
  }
  return true;
}

void Done::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return IsClosed(); });
}

Done::Watch::Watch(const Done* done, std::mutex& mu, std::condition_variable& cv) : done_(done) {
  if (!done_) return;
  std::lock_guard lk(done_->mu_);
  it_ = done_->watchers_.insert(done_->watchers_.end(), WatchEntry{&mu, &cv});
}

Done::Watch::~Watch() {
  if (!done_) return;
  // Waits out a Close in progress, so the entry is not removed while Close walks the list.
  std::lock_guard lk(done_->mu_);
  done_->watchers_.erase(it_);
}

}  // namespace tunlab::util
