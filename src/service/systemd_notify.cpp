// systemd notifications, sent the way sd_notify sends them: one datagram per
// message to the socket that NOTIFY_SOCKET names. libsystemd would bring
// libgcrypt, lz4 and lzma into the self-contained bundle (2.7 MB) for these
// few lines.
#include "service/systemd_notify.h"
#include "util/fd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tunlab::service {
namespace {

// The value of an unsigned decimal variable, 0 when unset or malformed.
std::uint64_t envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  std::string_view text(v);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// WATCHDOG_USEC, unless WATCHDOG_PID names another process (a child that
// inherited the environment must not ping for its parent).
std::uint64_t watchdogUsec() {
  if (std::getenv("WATCHDOG_PID") != nullptr && envNumber("WATCHDOG_PID") != static_cast<std::uint64_t>(::getpid())) {
    return 0;
  }
  return envNumber("WATCHDOG_USEC");
}

// A path ("/run/systemd/notify") or, with a leading "@", a name in the
// abstract namespace. Failures are ignored, as sd_notify's callers do.
void notify(std::string_view message) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return;
  std::string_view path(socket);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < 2 || path.size() >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));
  const util::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
}

}  // namespace

// Turns the daemon's state into sd_notify messages: the constructor reads the environment once,
// and each Tick then sends the status text if it changed and a watchdog ping if one is due.
std::string StatusText(const NotifyStatus& s) {
  if (!s.logged_in) return "not logged in";
  return "logged in, " + std::to_string(s.running) + "/" + std::to_string(s.enabled) + " tunnels running";
}

SystemdNotifier::SystemdNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (const std::uint64_t usec = watchdogUsec(); usec > 0) ping_every_ = std::chrono::microseconds(usec / 3);
}

void SystemdNotifier::Ready() { notify("READY=1"); }

void SystemdNotifier::Stopping() { notify("STOPPING=1"); }

void SystemdNotifier::Tick(const NotifyStatus& status, Clock::time_point now) {
  if (!enabled_) return;
  std::string text = StatusText(status);
  if (text != status_) {
    status_ = std::move(text);
    notify("STATUS=" + status_);
  }
  if (ping_every_ == Clock::duration::zero() || now - last_ping_ < ping_every_) return;
  last_ping_ = now;
  notify("WATCHDOG=1");
}

}  // namespace tunlab::service
