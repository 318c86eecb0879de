// One thread that follows every supervised child process: it reads their
// standard output and error line by line, collects them when they end and
// runs delayed actions. The thread count stays the same whatever the number
// of tunnels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace tunlab::service {

class ProcessWatcher {
 public:
  // Called on the watcher's thread; they should not block for long, since
  // every other child waits meanwhile.
  struct Handlers {
    // The line is the watcher's until the handler returns.
    std::function<void(const std::string&)> stdout_line;
    std::function<void(const std::string&)> stderr_line;
    // Once the process has been collected and its output read: to the end of
    // both streams, or, when a grandchild keeps them open, for a moment after
    // the exit (then they are closed).
    std::function<void()> exited;
  };

  ProcessWatcher();
  // Stops the thread; children still running are killed and collected
  // without calling their handlers.
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  // Takes over the child's output pipes and its collection. Never waits for
  // the watcher's thread, so it may be called while holding locks that
  // handlers take. An error means a pipe cannot be followed; the child is
  // still collected and `exited` still runs, so the caller should kill it.
  util::Error Watch(std::shared_ptr<util::ChildProcess> child, Handlers handlers);

  // Runs fn on the watcher's thread once `delay` has passed.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  // Children not yet finished.
  std::size_t Watching();

 private:
  struct Entry;
  // What woke the thread; the streams' kinds index an entry's per-stream arrays.
  enum SourceKind : int { kStdout = 0, kStderr = 1, kExit = 2 };
  struct Source {
    Entry* entry;
    SourceKind kind;
  };
  struct Entry {
    std::shared_ptr<util::ChildProcess> child;
    Handlers handlers;
    Source sources[3];
    int fds[2] = {-1, -1};  // the child's output pipes, while not ended
    int pidfd = -1;
    util::LineSplitter lines[2];
    bool ended[2] = {false, false};
    bool collected = false;
    bool reported = false;
    bool draining = false;  // collected, streams still open: in draining_
    std::chrono::steady_clock::time_point drain_until;
    std::thread waiter;  // only where pidfd_open is unavailable
  };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  bool watchFd(int epfd, int fd, Source* src, std::uint32_t events);
  void run(std::stop_token stop);
  // Reads what the output pipes hold; false when none was ready.
  bool readOutput(std::vector<Entry*>& done);
  void rearmOutput();
  void wake();
  int nextTimeoutMs();
  void runDueTimers();
  void collectFallbacks();
  void handle(Source& src, std::vector<Entry*>& done);
  // One read, or with `to_end` until the pipe is empty or ended.
  void readStream(Entry& e, SourceKind kind, bool to_end = false);
  void readRest(Entry& e);
  // Hands the whole lines the stream holds to its handler.
  void deliverLines(Entry& e, SourceKind kind);
  // Done with the stream (its end read, or given up on): out of the output
  // set, and an unterminated rest is its last line.
  void endStream(Entry& e, SourceKind kind);
  void collect(Entry& e);
  // After the exit: the output a grandchild keeps open is read for a moment.
  void startDrain(Entry& e);
  int nextDrainMs() const;
  void endDrains(std::vector<Entry*>& done);
  void finish(Entry& e, std::vector<Entry*>& done);
  void remove(const std::vector<Entry*>& done);

  // epfd_ waits for the wake-up descriptor, the pidfds and outfd_, the
  // epoll set of the output pipes, which is armed once per batch.
  int epfd_ = -1;
  int outfd_ = -1;
  int wakefd_ = -1;
  std::mutex mu_;  // guards entries_, timers_, exited_
  std::map<Entry*, std::unique_ptr<Entry>> entries_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t timer_seq_ = 0;
  std::vector<Entry*> exited_;    // collected by fallback waiters
  std::vector<Entry*> draining_;  // the thread's own
  std::vector<Source*> pending_;  // streams read again in the next batch; the thread's own
  std::string line_;              // each line handed to a handler, its storage reused; the thread's own
  std::jthread thread_;
};

}  // namespace tunlab::service
