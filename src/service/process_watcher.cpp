// epoll over the children's pidfds and a second epoll set of their output
// pipes, with a wake-up eventfd for new timers and for the waiter threads of
// kernels without pidfd.
#include "service/process_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
// After output has been read the pipes are looked at again this much later,
// while exits, timers, new children and the stop are seen at once: with
// hundreds of children each writing a line now and then, lines are read in
// batches instead of one wake-up (and one context switch) per line. A
// report reaches its supervisor at most this late: one main-loop tick.
constexpr std::chrono::milliseconds kOutputBatch{100};
// Reads of one pipe per batch; a pipe still full after them is read again
// in the next batch, so one busy child does not hold up the others.
constexpr int kReadsPerBatch = 4;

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
  outfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &outfd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, outfd_, &ev);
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
  ::close(outfd_);
}

util::Error ProcessWatcher::Watch(std::shared_ptr<util::ChildProcess> child, Handlers handlers) {
  auto owned = std::make_unique<Entry>();
  Entry* e = owned.get();
  e->child = std::move(child);
  e->handlers = std::move(handlers);
  for (SourceKind k : {kStdout, kStderr, kExit}) e->sources[k] = Source{e, k};
  e->fds[kStdout] = e->child->StdoutFd();
  e->fds[kStderr] = e->child->StderrFd();
  const int* fds = e->fds;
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
    // Edge-triggered: a stream is read until its pipe is empty, and one
    // read per line is then all it costs.
    if (!watchFd(outfd_, fds[k], &e->sources[k], EPOLLIN | EPOLLET)) {
      failed = util::Errorf("epoll_ctl: {}", util::ErrnoText(errno));
      e->ended[k] = true;  // not read: the caller kills the child
    }
  }
  // Read into a local: once registered, the thread owns e->pidfd.
  bool by_pidfd = e->pidfd >= 0;
  if (by_pidfd && !watchFd(epfd_, e->pidfd, &e->sources[kExit], EPOLLIN)) {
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

bool ProcessWatcher::watchFd(int epfd, int fd, Source* src, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = src;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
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
  // Unless it is kNoBatch, outfd_ is not armed and the pipes are read again then.
  constexpr auto kNoBatch = std::chrono::steady_clock::time_point::max();
  auto batch_until = kNoBatch;
  while (!stop.stop_requested()) {
    int timeout = nextTimeoutMs();
    if (const int drain = nextDrainMs(); drain >= 0 && (timeout < 0 || drain < timeout)) timeout = drain;
    if (batch_until != kNoBatch) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(batch_until - std::chrono::steady_clock::now());
      const int batch = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      if (timeout < 0 || batch < timeout) timeout = batch;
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
      if (events[i].data.ptr == &outfd_) {
        output = true;
        continue;
      }
      handle(*static_cast<Source*>(events[i].data.ptr), done);
    }
    if (output || (batch_until != kNoBatch && std::chrono::steady_clock::now() >= batch_until)) {
      if (readOutput(done)) {
        batch_until = std::chrono::steady_clock::now() + kOutputBatch;
      } else {
        batch_until = kNoBatch;
        rearmOutput();
      }
    }
    endDrains(done);
    // Removed only after the batch: a later event of it may still point here.
    remove(done);
    runDueTimers();
  }
}

bool ProcessWatcher::readOutput(std::vector<Entry*>& done) {
  std::vector<Source*> again;
  again.swap(pending_);
  for (Source* src : again) handle(*src, done);
  bool any = !again.empty();
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(outfd_, events, 64, 0);
    // Each read's system call hides the next entry's cache miss.
    for (int i = 0; i < n; ++i) {
      if (i + 1 < n) __builtin_prefetch(events[i + 1].data.ptr);
      handle(*static_cast<Source*>(events[i].data.ptr), done);
    }
    any |= n > 0;
    if (n < 64) return any;
  }
}

// A pipe that became readable meanwhile makes outfd_ ready at once.
void ProcessWatcher::rearmOutput() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &outfd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, outfd_, &ev);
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
    readRest(*e);
    startDrain(*e);
    finish(*e, done);
  }
  remove(done);
}

void ProcessWatcher::remove(const std::vector<Entry*>& done) {
  for (Entry* e : done) {
    std::erase(draining_, e);
    std::erase_if(pending_, [e](const Source* s) { return s->entry == e; });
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
    readRest(e);
    startDrain(e);
  } else if (!e.ended[src.kind]) {  // a stream closed earlier in this batch is skipped
    readStream(e, src.kind);
  }
  finish(e, done);
}

void ProcessWatcher::readStream(Entry& e, SourceKind kind, bool to_end) {
  char buf[kReadChunk];
  std::size_t total = 0;
  for (int reads = 0;;) {
    const ssize_t n = ::read(e.fds[kind], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return endStream(e, kind);
    e.lines[kind].Append(std::string_view(buf, static_cast<std::size_t>(n)));
    deliverLines(e, kind);
    total += static_cast<std::size_t>(n);
    if (to_end) {
      if (total >= kDrainLastBytes) return;
      continue;
    }
    // A short read emptied the pipe: the next write is a new edge.
    if (static_cast<std::size_t>(n) < sizeof buf) return;
    if (++reads == kReadsPerBatch) {
      pending_.push_back(&e.sources[kind]);
      return;
    }
  }
}

void ProcessWatcher::deliverLines(Entry& e, SourceKind kind) {
  auto& handler = kind == kStdout ? e.handlers.stdout_line : e.handlers.stderr_line;
  while (e.lines[kind].Next(line_)) {
    if (handler) handler(line_);
  }
}

void ProcessWatcher::endStream(Entry& e, SourceKind kind) {
  ::epoll_ctl(outfd_, EPOLL_CTL_DEL, e.fds[kind], nullptr);
  e.ended[kind] = true;
  e.lines[kind].Finish();
  deliverLines(e, kind);
}

// The child has ended: what it wrote is in its pipes already, and unless a
// grandchild holds them they end here too, so the exit is reported at once.
void ProcessWatcher::readRest(Entry& e) {
  for (SourceKind kind : {kStdout, kStderr}) {
    if (!e.ended[kind]) readStream(e, kind, true);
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
      if (!e->ended[kind]) readStream(*e, kind, true);
      if (!e->ended[kind]) endStream(*e, kind);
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
