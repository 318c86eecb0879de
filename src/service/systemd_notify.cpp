// systemd notifications through libsystemd.
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace tunlab::service {

// Turns the daemon's state into sd_notify messages: the constructor reads the environment once,
// and each Tick then sends the status text if it changed and a watchdog ping if one is due.
std::string StatusText(const NotifyStatus& s) {
  if (!s.logged_in) return "not logged in";
  return "logged in, " + std::to_string(s.running) + "/" + std::to_string(s.enabled) + " tunnels running";
}

SystemdNotifier::SystemdNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  // With WATCHDOG_USEC at 30000000, usec / 3 gives one ping every 10 seconds.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) ping_every_ = std::chrono::microseconds(usec / 3);
}

void SystemdNotifier::Ready() { sd_notify(0, "READY=1"); }

void SystemdNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

void SystemdNotifier::Tick(const NotifyStatus& status, Clock::time_point now) {
  if (!enabled_) return;
  std::string text = StatusText(status);
  // status_ starts empty and StatusText never returns an empty text, so the first pass sends one.
  if (text != status_) {
    status_ = std::move(text);
    sd_notify(0, ("STATUS=" + status_).c_str());
  }
  if (ping_every_ == Clock::duration::zero() || now - last_ping_ < ping_every_) return;
  last_ping_ = now;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace tunlab::service
