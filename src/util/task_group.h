// Short tasks on threads of their own that an owner tracks and joins: a
// configuration fetch, a version probe. Finished threads are joined by the
// next Go or by Wait, so the group never holds more than what is running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tunlab::util {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread. A task may start further tasks.
  void Go(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(mu_);
      finished.swap(finished_);
      auto it = running_.emplace(running_.end());
      // The task's last step takes mu_, so it cannot move its own thread
      // object before the assignment below has happened.
      *it = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        finished_.push_back(std::move(*it));
        running_.erase(it);
        cv_.notify_all();
      });
    }
    for (auto& t : finished) t.join();
  }

  // Joins every task, including tasks started while waiting. Must not be
  // called from one of the group's own tasks.
  void Wait() {
    for (;;) {
      std::vector<std::thread> finished;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !finished_.empty() || running_.empty(); });
        if (finished_.empty()) return;
        finished.swap(finished_);
      }
      for (auto& t : finished) t.join();
    }
  }

  // Tasks that have not finished yet.
  std::size_t Running() {
    std::lock_guard lk(mu_);
    return running_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace tunlab::util
