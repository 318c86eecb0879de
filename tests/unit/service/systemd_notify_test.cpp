// The systemd notifier against a datagram socket standing in for systemd.
#include "service/systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tunlab::service {
namespace {

using namespace std::chrono_literals;

// A bound socket named by NOTIFY_SOCKET for the test's lifetime.
class NotifySocket {
 public:
  // Sets up the socket and then the environment, so a test must construct this before its
  // SystemdNotifier. A null watchdog_usec leaves WATCHDOG_USEC alone, which is the case without a
  // watchdog.
  explicit NotifySocket(const char* watchdog_usec) {
    // The process id keeps parallel test processes apart. A leftover file of that name has to go
    // first, because bind fails on an existing path.
    path_ = (std::filesystem::temp_directory_path() / ("tl-notify-" + std::to_string(getpid()))).string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the terminating zero from the
    // initialisation above.
    path_.copy(a.sun_path, sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    if (watchdog_usec) ::setenv("WATCHDOG_USEC", watchdog_usec, 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Everything received so far, one entry per datagram.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[512];
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead of
    // blocking.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) out.emplace_back(buf, n);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

using Msgs = std::vector<std::string>;

TEST(SystemdNotify, StatusIsSentOnlyWhenItsTextChanges) {
  NotifySocket sock(nullptr);
  SystemdNotifier n;
  EXPECT_EQ(n.PingEvery(), SystemdNotifier::Clock::duration::zero());
  const auto t = SystemdNotifier::Clock::now();
  n.Ready();
  // Five ticks give three status messages, since the second and the fifth repeat the text before
  // them.
  n.Tick({}, t);
  n.Tick({}, t + 1s);
  n.Tick({true, 0, 2}, t + 2s);
  n.Tick({true, 1, 2}, t + 3s);
  n.Tick({true, 1, 2}, t + 4s);
  n.Stopping();
  EXPECT_EQ(sock.Drain(), (Msgs{"READY=1", "STATUS=not logged in", "STATUS=logged in, 0/2 tunnels running",
                                "STATUS=logged in, 1/2 tunnels running", "STOPPING=1"}));
}

TEST(SystemdNotify, WatchdogPingsAtAThirdOfTheInterval) {
  // 300000 µs divided by three is a ping every 100 ms. Time is passed to Tick, so nothing here has
  // to sleep.
  NotifySocket sock("300000");
  SystemdNotifier n;
  ASSERT_EQ(n.PingEvery(), std::chrono::microseconds(100000));
  const auto t = SystemdNotifier::Clock::now();
  n.Tick({}, t);  // the first pass pings: systemd counts from the start
  sock.Drain();
  n.Tick({}, t + 60ms);
  EXPECT_EQ(sock.Drain(), Msgs{});
  n.Tick({}, t + 100ms);
  EXPECT_EQ(sock.Drain(), Msgs{"WATCHDOG=1"});
  // Only 50 ms have passed since the ping at 100 ms; the interval counts from the last ping.
  n.Tick({}, t + 150ms);
  EXPECT_EQ(sock.Drain(), Msgs{});
}

TEST(SystemdNotify, WatchdogOfAnotherProcessIsNotPinged) {
  NotifySocket sock("300000");
  ::setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  SystemdNotifier other;
  ::setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  SystemdNotifier self;
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(other.PingEvery(), SystemdNotifier::Clock::duration::zero());
  EXPECT_EQ(self.PingEvery(), std::chrono::microseconds(100000));
}

TEST(SystemdNotify, AbstractSocketName) {
  const std::string name = "tl-notify-abstract-" + std::to_string(getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  name.copy(a.sun_path + 1, sizeof(a.sun_path) - 2);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  SystemdNotifier n;
  n.Ready();
  ::unsetenv("NOTIFY_SOCKET");
  char buf[64];
  const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  ::close(fd);
  EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "READY=1");
}

}  // namespace
}  // namespace tunlab::service
