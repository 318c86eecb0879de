// Short tasks on threads of their own that an owner tracks and joins: a
// configuration fetch, a version probe. Finished threads are joined by the
// next Go or by Wait, so the group never holds more than what is running.
// With a limit, tasks beyond it wait in order for a running thread to take
// them: a thousand tunnels starting at once do not mean a thousand threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/thread_start.h"

namespace tunlab::util {

class TaskGroup {
 public:
  // max_threads 0: no limit. A task must not wait for a later task of a
  // limited group.
  // linger above 0: a thread whose task is done waits that long for the next
  // task before it retires, for groups that start many short tasks in a row.
  explicit TaskGroup(std::size_t max_threads = 0, std::chrono::milliseconds linger = {})
      : max_threads_(max_threads), linger_(linger) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a thread of its own or, over the limit, on the next thread
  // that becomes free. A task may start further tasks. When the system
  // refuses a new thread, fn is dropped unrun and the error says so; the
  // caller refuses or defers the work.
  Error Go(std::function<void()> fn) {
    std::vector<std::thread> finished;
    // Dropped outside the lock: what it holds may have work to do as it goes.
    std::unique_ptr<std::function<void()>> refused;
    Error err;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      finished.swap(finished_);
      if (idle_ > queued_.size()) {
        queued_.push_back(std::move(fn));
        wake = true;
      } else if (max_threads_ > 0 && running_.size() >= max_threads_) {
        queued_.push_back(std::move(fn));
      } else {
        auto job = std::make_unique<std::function<void()>>(std::move(fn));
        auto it = running_.emplace(running_.end());
        // The thread's last step takes mu_, so it cannot move its own
        // thread object before the assignment below has happened.
        Result<std::thread> t = StartThread(
            [this, it, job = job.get()] { run(it, std::move(*std::unique_ptr<std::function<void()>>(job))); });
        if (t) {
          (void)job.release();  // the thread owns it now
          *it = std::move(*t);
        } else {
          running_.erase(it);
          refused = std::move(job);
          err = t.Err();
        }
      }
    }
    // Woken outside the lock, the idle thread does not wait for it at once.
    if (wake) work_cv_.notify_one();
    for (auto& t : finished) t.join();
    return err;
  }

  // Joins every task, including tasks started while waiting. Must not be
  // called from one of the group's own tasks.
  void Wait() {
    {
      std::lock_guard lk(mu_);
      ++draining_;  // idle threads retire instead of lingering
      work_cv_.notify_all();
    }
    for (;;) {
      std::vector<std::thread> finished;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !finished_.empty() || running_.empty(); });
        if (finished_.empty()) {
          --draining_;
          return;
        }
        finished.swap(finished_);
      }
      for (auto& t : finished) t.join();
    }
  }

  // Tasks that have not finished yet, queued ones included.
  std::size_t Running() {
    std::lock_guard lk(mu_);
    return running_.size() + queued_.size();
  }

 private:
  // Runs fn, then whatever waits in the queue, then retires the thread.
  void run(std::list<std::thread>::iterator self, std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // what the task held goes before the thread idles
      std::unique_lock lk(mu_);
      if (queued_.empty() && linger_.count() > 0 && draining_ == 0) {
        ++idle_;
        work_cv_.wait_for(lk, linger_, [&] { return !queued_.empty() || draining_ > 0; });
        --idle_;
      }
      if (queued_.empty()) {
        finished_.push_back(std::move(*self));
        running_.erase(self);
        cv_.notify_all();
        return;
      }
      fn = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  const std::size_t max_threads_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable work_cv_;  // idle threads wait here for a task
  std::size_t idle_ = 0;
  int draining_ = 0;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
  std::deque<std::function<void()>> queued_;
};

}  // namespace tunlab::util
