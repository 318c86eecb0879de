// epoll over the children's output pipes and pidfds, with a wake-up eventfd
// for new timers and for the waiter threads of kernels without pidfd.
#include "service/process_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/thread_start.h"

namespace tunlab::service {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// How long output is still read after the exit while a grandchild holds the
// pipes: what the child wrote before it ended is in the pipe already.
constexpr std::chrono::milliseconds kDrainAfterExit{250};
// What is read at most when the pipes are closed, against a grandchild that
// writes without pause.
constexpr std::size_t kDrainLastBytes = 1024 * 1024;
// After a wake-up for output the next one waits this long, unless a timer,
// a new child or the stop comes first: with hundreds of children each
// writing a line now and then, lines are then read in batches instead of
// one wake-up (and one context switch) per line. A report reaches its
// supervisor at most this late, well within its 100 ms tick.
constexpr std::chrono::milliseconds kOutputBatch{20};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

ProcessWatcher::ProcessWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  thread_ = std::jthread([this](std::stop_token st) {
    util::NameThisThread("proc-watcher");
    run(st);
  });
}

ProcessWatcher::~ProcessWatcher() {
  thread_.request_stop();
  wake();
  thread_.join();
  for (auto& [ptr, e] : entries_) {
    (void)e->child->Kill();
    if (e->waiter.joinable()) {
      e->waiter.join();
    } else {
      e->child->Wait();
    }
    if (e->pidfd >= 0) ::close(e->pidfd);
  }
  ::close(wakefd_);
  ::close(epfd_);
}

util::Error ProcessWatcher::Watch(std::shared_ptr<util::ChildProcess> child, Handlers handlers) {
  auto owned = std::make_unique<Entry>();
  Entry* e = owned.get();
  e->child = std::move(child);
  e->handlers = std::move(handlers);
  for (SourceKind k : {kStdout, kStderr, kExit}) e->sources[k] = Source{e, k};
  const int fds[2] = {e->child->StdoutFd(), e->child->StderrFd()};
  for (SourceKind k : {kStdout, kStderr}) e->ended[k] = fds[k] < 0;
  e->pidfd = pidfdOpen(e->child->Pid());

  // Once a descriptor is registered the thread may use the entry, so from
  // here on it is only ever handed over, never freed: a failure leaves it
  // watched for the exit alone.
  std::lock_guard lk(mu_);
  util::Error failed;
  for (SourceKind k : {kStdout, kStderr}) {
    if (fds[k] < 0) continue;
    setNonBlocking(fds[k]);
    if (!watchFd(fds[k], &e->sources[k])) {
      failed = util::Errorf("epoll_ctl: {}", util::ErrnoText(errno));
      e->ended[k] = true;  // not read: the caller kills the child
    }
  }
  // Read into a local: once registered, the thread owns e->pidfd.
  bool by_pidfd = e->pidfd >= 0;
  if (by_pidfd && !watchFd(e->pidfd, &e->sources[kExit])) {
    ::close(e->pidfd);
    e->pidfd = -1;
    by_pidfd = false;
  }
  if (!by_pidfd) {
    // No pidfd (an old kernel): a thread waits for the exit and reports it.
    auto waiter = util::StartThread([this, e] {
      e->child->Wait();
      {
        std::lock_guard l(mu_);
        exited_.push_back(e);
      }
      wake();
    });
    if (waiter) {
      e->waiter = std::move(*waiter);
    } else {
      // Nothing would see the exit: the child ends now, and its exit is
      // reported like any other.
      failed = waiter.Err();
      (void)e->child->Kill();
      e->child->Wait();
      exited_.push_back(e);
      wake();
    }
  }
  entries_.emplace(e, std::move(owned));
  return failed;
}

bool ProcessWatcher::watchFd(int fd, Source* src) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = src;
  return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ProcessWatcher::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    timers_.push(Timer{std::chrono::steady_clock::now() + delay, timer_seq_++, std::move(fn)});
  }
  wake();
}

std::size_t ProcessWatcher::Watching() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void ProcessWatcher::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

int ProcessWatcher::nextTimeoutMs() {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return -1;
  const auto left = timers_.top().at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up so a timer never fires early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void ProcessWatcher::runDueTimers() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (timers_.empty() || timers_.top().at > std::chrono::steady_clock::now()) return;
      fn = std::move(const_cast<Timer&>(timers_.top()).fn);
      timers_.pop();
    }
    fn();
  }
}

void ProcessWatcher::run(std::stop_token stop) {
  epoll_event events[64];
  std::optional<std::chrono::steady_clock::time_point> batch_until;
  while (!stop.stop_requested()) {
    int timeout = nextTimeoutMs();
    if (const int drain = nextDrainMs(); drain >= 0 && (timeout < 0 || drain < timeout)) timeout = drain;
    if (batch_until) {
      awaitBatch(*batch_until, timeout);
      batch_until.reset();
      continue;  // the timers and drains may be due by now
    }
    const int n = ::epoll_wait(epfd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    std::vector<Entry*> done;
    bool output = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t count;
        (void)!::read(wakefd_, &count, sizeof count);
        collectFallbacks();
        continue;
      }
      auto& src = *static_cast<Source*>(events[i].data.ptr);
      output |= src.kind != kExit;
      handle(src, done);
    }
    endDrains(done);
    // Removed only after the batch: a later event of it may still point here.
    remove(done);
    runDueTimers();
    if (output && n < 64) batch_until = std::chrono::steady_clock::now() + kOutputBatch;
  }
}

// Waits for the wake-up descriptor alone (new timers, children, fallback
// exits and the stop) until `until` or the next timer's `timeout_ms`.
void ProcessWatcher::awaitBatch(std::chrono::steady_clock::time_point until, int timeout_ms) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  if (left <= 0) return;
  int wait = static_cast<int>(left);
  if (timeout_ms >= 0) wait = std::min(wait, timeout_ms);
  pollfd p{wakefd_, POLLIN, 0};
  (void)::poll(&p, 1, wait);
}

void ProcessWatcher::collectFallbacks() {
  std::vector<Entry*> exited;
  {
    std::lock_guard lk(mu_);
    exited.swap(exited_);
  }
  std::vector<Entry*> done;
  for (Entry* e : exited) {
    e->collected = true;
    startDrain(*e);
    finish(*e, done);
  }
  remove(done);
}

void ProcessWatcher::remove(const std::vector<Entry*>& done) {
  for (Entry* e : done) {
    std::erase(draining_, e);
    std::unique_ptr<Entry> owned;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(e);
      owned = std::move(it->second);
      entries_.erase(it);
    }
    if (owned->waiter.joinable()) owned->waiter.join();
  }
}

void ProcessWatcher::handle(Source& src, std::vector<Entry*>& done) {
  Entry& e = *src.entry;
  if (src.kind == kExit) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e.pidfd, nullptr);
    ::close(e.pidfd);
    e.pidfd = -1;
    collect(e);
    startDrain(e);
  } else if (!e.ended[src.kind]) {  // a stream closed earlier in this batch is skipped
    readStream(e, src.kind);
  }
  finish(e, done);
}

void ProcessWatcher::readStream(Entry& e, SourceKind kind) {
  const int fd = kind == kStdout ? e.child->StdoutFd() : e.child->StderrFd();
  char buf[kReadChunk];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  auto& lines = e.lines[kind];
  if (n > 0) {
    lines.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  } else {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    e.ended[kind] = true;
    lines.Finish();
  }
  auto& handler = kind == kStdout ? e.handlers.stdout_line : e.handlers.stderr_line;
  while (auto line = lines.Next()) {
    if (handler) handler(std::move(*line));
  }
}

void ProcessWatcher::collect(Entry& e) {
  // The pidfd is readable once the child has ended, so this does not block.
  e.child->Wait();
  e.collected = true;
}

void ProcessWatcher::startDrain(Entry& e) {
  if (e.draining || (e.ended[kStdout] && e.ended[kStderr])) return;
  e.draining = true;
  e.drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
  draining_.push_back(&e);
}

int ProcessWatcher::nextDrainMs() const {
  if (draining_.empty()) return -1;
  auto first = draining_.front()->drain_until;
  for (const Entry* e : draining_) first = std::min(first, e->drain_until);
  const auto left = first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The moment after the exit has passed: what the pipes hold now is read,
// then they are closed, so the grandchild no longer delays the report.
void ProcessWatcher::endDrains(std::vector<Entry*>& done) {
  const auto now = std::chrono::steady_clock::now();
  for (Entry* e : std::vector<Entry*>(draining_)) {
    if (e->reported || e->drain_until > now) continue;
    for (SourceKind kind : {kStdout, kStderr}) {
      const int fd = kind == kStdout ? e->child->StdoutFd() : e->child->StderrFd();
      for (std::size_t read = 0; !e->ended[kind] && read < kDrainLastBytes; read += kReadChunk) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        readStream(*e, kind);
      }
      if (e->ended[kind]) continue;
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      e->ended[kind] = true;
      auto& lines = e->lines[kind];
      lines.Finish();
      auto& handler = kind == kStdout ? e->handlers.stdout_line : e->handlers.stderr_line;
      while (auto line = lines.Next()) {
        if (handler) handler(std::move(*line));
      }
    }
    e->child->CloseOutputs();
    std::erase(draining_, e);
    e->draining = false;
    finish(*e, done);
  }
}

void ProcessWatcher::finish(Entry& e, std::vector<Entry*>& done) {
  if (e.reported || !e.collected || !e.ended[kStdout] || !e.ended[kStderr]) return;
  e.reported = true;
  if (e.handlers.exited) e.handlers.exited();
  done.push_back(&e);
}

}  // namespace tunlab::service
