// Race contexts: the cancellation signal's descriptor lets every transport
// wait in one poll for its socket, the deadline and the end of the race
// together.
#include "net/dns/race.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tunlab::net::dns {

RaceContext::RaceContext(Clock::time_point deadline) : deadline_(deadline) {}

void RaceContext::Cancel() { cancelled_.Close(); }

bool RaceContext::Expired() const { return cancelled_.IsClosed() || Clock::now() >= deadline_; }

util::Error TimeoutError() { return util::Error::New("i/o timeout"); }
util::Error NoResponseError() { return util::Error::New("no response"); }

util::Error CanceledError() { return util::Error::New("context canceled"); }

util::Error RaceContext::WaitFd(int fd, short events, Clock::time_point limit) const {
  limit = std::min(limit, deadline_);
  for (;;) {
    if (cancelled_.IsClosed()) return CanceledError();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return TimeoutError();
    const int wake = WakeFd();
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return util::Error::New("poll failed");
    if (rc > 0 && p[0].revents != 0) return {};
  }
}

}  // namespace tunlab::net::dns
