// A piece of the main loop's work that waits on the network (a login, a
// catalogue reload), run on a task of its own so that a tick never waits for
// the API: one run at a time, and its outcome is taken up by a later tick on
// the loop's own thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "util/task_group.h"

namespace tunlab::service {

template <class Outcome>
class LoopJob {
 public:
  // Starts fn on `tasks` unless a run is under way or its outcome has not
  // been taken yet; true when it started. A task that cannot be started
  // leaves the job free, so a later tick tries again; `refused` then says why.
  bool Start(util::TaskGroup& tasks, std::function<Outcome()> fn, util::Error* refused = nullptr) {
    {
      std::lock_guard lk(mu_);
      if (busy_) return false;
      busy_ = true;
    }
    util::Error err = tasks.Go([this, fn = std::move(fn)] {
      Outcome outcome = fn();
      std::lock_guard lk(mu_);
      outcome_ = std::move(outcome);
    });
    if (err) {
      std::lock_guard lk(mu_);
      busy_ = false;
      if (refused != nullptr) *refused = std::move(err);
      return false;
    }
    return true;
  }

  // The outcome of a finished run, once; the job may then start again.
  std::optional<Outcome> Take() {
    std::lock_guard lk(mu_);
    if (!outcome_) return std::nullopt;
    std::optional<Outcome> out = std::move(outcome_);
    outcome_.reset();
    busy_ = false;
    return out;
  }

  bool Busy() {
    std::lock_guard lk(mu_);
    return busy_;
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  std::optional<Outcome> outcome_;
};

}  // namespace tunlab::service
