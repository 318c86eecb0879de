// The context under which one lookup race asks its resolvers: a deadline, a
// cancellation that every waiting transport sees at once, and the waits on
// sockets that respect both.
#pragma once

#include <chrono>

#include "util/done.h"
#include "util/error.h"
#include "util/fd.h"

namespace tunlab::net::dns {

using Clock = std::chrono::steady_clock;

class RaceContext {
 public:
  explicit RaceContext(Clock::time_point deadline);
  RaceContext(const RaceContext&) = delete;
  RaceContext& operator=(const RaceContext&) = delete;

  // Ends the race; later calls do nothing.
  void Cancel();
  // Cancelled, or the deadline has passed.
  bool Expired() const;
  Clock::time_point Deadline() const { return deadline_; }
  // Readable from the moment the race is cancelled, for poll sets.
  int WakeFd() const { return cancelled_.WakeFd(); }
  const util::Done& Cancelled() const { return cancelled_; }

  // Waits until fd is ready for `events` (poll flags). The limit is the
  // earlier of `limit` and the deadline; the error says which ran out.
  util::Error WaitFd(int fd, short events, Clock::time_point limit) const;
  util::Error WaitFd(int fd, short events) const { return WaitFd(fd, events, deadline_); }

 private:
  const Clock::time_point deadline_;
  util::Done cancelled_;
};

// The error of an exchange that ran out of time.
util::Error TimeoutError();
// The error of an exchange whose race ended first.
util::Error CanceledError();
// The error of an answer, or a whole race, without a usable address.
util::Error NoResponseError();

}  // namespace tunlab::net::dns
