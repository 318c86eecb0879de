// Readiness, stopping, status and watchdog messages for systemd's service
// manager. Every message goes to the socket NOTIFY_SOCKET names, and to none
// when the process was not started with it, so a daemon run by hand or by
// another supervisor sees no difference.
#pragma once

#include <chrono>
#include <string>

namespace tunlab::service {

// What the status line shows; compared between main-loop passes.
struct NotifyStatus {
  bool logged_in = false;
  int running = 0;  // tunnels whose frpc reported a successful start
  int enabled = 0;  // tunnels switched on
};

// The short text behind STATUS=, e.g. "logged in, 3/5 tunnels running".
std::string StatusText(const NotifyStatus& s);

class SystemdNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads NOTIFY_SOCKET and the watchdog interval (WATCHDOG_USEC,
  // WATCHDOG_PID) once.
  SystemdNotifier();

  // Whether a service manager listens; without one nothing needs counting.
  bool Enabled() const { return enabled_; }

  void Ready();
  void Stopping();
  // Once per main-loop pass: STATUS= when the text differs from the last one
  // sent, WATCHDOG=1 when a ping is due.
  void Tick(const NotifyStatus& status, Clock::time_point now);

  // Pings come at a third of the interval: a pass that runs late still lands
  // well inside it. Zero when systemd set no watchdog.
  Clock::duration PingEvery() const { return ping_every_; }

 private:
  bool enabled_ = false;
  Clock::duration ping_every_{0};
  Clock::time_point last_ping_{};
  std::string status_;
};

}  // namespace tunlab::service
