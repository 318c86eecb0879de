// The client commands that change something or wait for something: enable,
// disable, login, logout, stop and wait.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "log/log_line.h"
#include "util/fd.h"
#include "util/strings.h"

namespace tunlab::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A safety net under the change streams: a change that slips past them
// before their subscriptions are in place is seen at the latest this late.
constexpr auto kRecheck = 1s;
constexpr auto kStopLimit = 15s;

int millisUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Wakes a waiter whenever the daemon streams a change of its tunnels or its
// state, so that a wait re-reads the listing only when something happened.
class ChangeWatch {
 public:
  explicit ChangeWatch(Daemon& d) {
    tunnels_ =
        std::jthread([this, &d] { follow<::TunnelUpdate>(d.Control().StreamTunnels(&tunnels_ctx_, ::Empty())); });
    state_ = std::jthread([this, &d] { follow<::StateUpdate>(d.Control().StreamUpdate(&state_ctx_, ::Empty())); });
  }
  ~ChangeWatch() {
    tunnels_ctx_.TryCancel();
    state_ctx_.TryCancel();
  }

  // Returns on a change, once both streams have ended, or at `until`.
  void WaitFor(Clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return changes_ != seen_ || ended_ == 2; });
    seen_ = changes_;
  }

 private:
  template <class T>
  void follow(std::unique_ptr<grpc::ClientReader<T>> reader) {
    T msg;
    while (reader->Read(&msg)) {
      std::lock_guard lk(mu_);
      ++changes_;
      cv_.notify_all();
    }
    (void)reader->Finish();
    std::lock_guard lk(mu_);
    ++ended_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t changes_ = 0, seen_ = 0;
  int ended_ = 0;
  grpc::ClientContext tunnels_ctx_, state_ctx_;
  std::jthread tunnels_, state_;  // last: they use the members above
};

// Why a tunnel is not up: its state and its last problem.
std::string notRunning(const ::TunnelStatus& s) {
  std::string why = fmt::format("{} ({}) is {}", s.tunnel().name(), s.tunnel().id(), StateName(s.tunnel().state()));
  if (!s.tunnel().enabled()) why += ", disabled";
  if (s.has_last_problem()) {
    why += fmt::format("; last problem at {}: {}", log::FormatTime(s.last_problem().time()), s.last_problem().text());
  }
  return why;
}

// Re-checks `ready` at every change until it gives no reason or `deadline`
// passes. `ready` gives an error for a failure, else the reason it is not
// ready, empty once it is.
util::Error waitReady(Daemon& d, Clock::time_point deadline, const std::function<util::Result<std::string>()>& ready) {
  ChangeWatch watch(d);
  for (;;) {
    util::Result<std::string> why = ready();
    if (!why) return why.Err();
    if (why->empty()) return {};
    if (Clock::now() >= deadline) return NotReady(*why);
    watch.WaitFor(std::min(deadline, Clock::now() + kRecheck));
  }
}

util::Result<std::vector<std::int32_t>> resolveAll(const ::TunnelList& list, const std::vector<std::string>& args) {
  std::vector<std::int32_t> ids;
  for (const auto& a : args) {
    auto t = FindTunnel(list, a);
    if (!t) return t.Err();
    ids.push_back((*t)->tunnel().id());
  }
  return ids;
}

// Why the named tunnels are not all RUNNING; empty when they are.
util::Result<std::string> tunnelsRunning(Daemon& d, const std::vector<std::string>& args) {
  auto list = d.ListTunnels();
  if (!list) return list.Err();
  for (const auto& a : args) {
    auto t = FindTunnel(*list, a);
    if (!t) return t.Err();
    if ((*t)->tunnel().state() != ::Tunnel_State_RUNNING) return notRunning(**t);
  }
  return std::string();
}

util::Result<int> seconds(const std::string& text, const char* flag) {
  int v = -1;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 9)
    v = std::stoi(text);
  if (v < 0) return Usage(fmt::format("{} takes a whole number of seconds, not \"{}\"", flag, text));
  return v;
}

util::Error setEnabled(const Invocation& in, bool on) {
  if (in.args.empty()) return Usage(fmt::format("{} needs at least one tunnel id or name", on ? "enable" : "disable"));
  std::optional<int> wait;
  if (on && !in.flags.client.wait.empty()) {
    auto secs = seconds(in.flags.client.wait, "--wait");
    if (!secs) return secs.Err();
    wait = *secs;
  }
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  Daemon& d = **daemon;
  auto list = d.ListTunnels();
  if (!list) return list.Err();
  // Every name is checked before anything is switched.
  auto ids = resolveAll(*list, in.args);
  if (!ids) return ids.Err();
  for (std::size_t i = 0; i < ids->size(); ++i) {
    ::TunnelUpdate req;
    req.set_action(::TunnelUpdate_Action_Update);
    req.mutable_tunnel()->set_id((*ids)[i]);
    req.mutable_tunnel()->set_enabled(on);
    ::TunnelUpdate reply;
    auto ctx = CallContext();
    if (grpc::Status s = d.Control().UpdateTunnel(ctx.get(), req, &reply); !s.ok()) return CallError(s);
    fmt::print("{} {} ({})\n", on ? "enabled" : "disabled",
               (*FindTunnel(*list, std::to_string((*ids)[i])))->tunnel().name(), (*ids)[i]);
  }
  if (!wait) return {};
  std::vector<std::string> targets;
  for (auto id : *ids) targets.push_back(std::to_string(id));
  util::Error err =
      waitReady(d, Clock::now() + std::chrono::seconds(*wait), [&] { return tunnelsRunning(d, targets); });
  if (err) return err.As<ExitStatus>() ? NotReady(fmt::format("not RUNNING after {} s: {}", *wait, err.Text())) : err;
  fmt::print("running: {}\n", fmt::join(in.args, ", "));
  return {};
}

// The access key from the terminal without echo.
util::Result<std::string> askKey() {
  // Echo goes off before the prompt shows, so that nothing typed after it is
  // echoed, and without flushing what was typed ahead.
  termios old{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs("access key: ", stderr);
  std::fflush(stderr);
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fputs("\n", stderr);
  if (!got) return util::Error::New("no access key given");
  return line;
}

// Waits until the socket may have appeared: a change in one of the
// candidates' directories, or at the latest `until`.
void waitForSocket(const std::vector<std::string>& candidates, Clock::time_point until) {
  const util::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (fd) {
    std::set<std::string> dirs;
    for (const auto& c : candidates) dirs.insert(std::filesystem::path(c).parent_path().string());
    for (const auto& dir : dirs) (void)::inotify_add_watch(fd.Get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
  }
  pollfd p{fd.Get(), POLLIN, 0};
  (void)::poll(&p, fd ? 1 : 0, std::min(millisUntil(until), 1000));
}

// Why the daemon is not ready for `wait`; empty once it is.
util::Result<std::string> daemonReady(Daemon& d, const std::vector<std::string>& named) {
  auto st = d.GetStatus();
  if (!st) return st.Err();
  if (st->login() != ::User_Status_LoggedIn) return fmt::format("not logged in ({})", ::User_Status_Name(st->login()));
  auto list = d.ListTunnels();
  if (!list) return list.Err();
  if (!named.empty()) return tunnelsRunning(d, named);
  for (const auto& t : list->tunnels()) {
    if (t.tunnel().enabled() && t.tunnel().state() != ::Tunnel_State_RUNNING) return notRunning(t);
  }
  return std::string();
}

// Stops waiting at a connection failure so that the caller connects again.
struct Lost {};

}  // namespace

util::Error RunEnable(const Invocation& in) { return setEnabled(in, true); }
util::Error RunDisable(const Invocation& in) { return setEnabled(in, false); }

util::Error RunLogin(const Invocation& in) {
  if (in.args.size() > 1) return Usage("login takes one access key at most");
  std::string key;
  if (in.args.size() == 1 && in.args[0] == "-") {
    key.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (in.args.size() == 1) {
    key = in.args[0];
  } else if (::isatty(STDIN_FILENO)) {
    auto asked = askKey();
    if (!asked) return asked.Err();
    key = *asked;
  } else {
    return Usage("give the access key as the argument, or \"-\" to read it from standard input");
  }
  key = std::string(util::Trim(key));
  if (key.empty()) return Usage("the access key is empty");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  ::LoginRequest req;
  req.set_token(key);
  ::Empty reply;
  // A login makes the daemon's API calls, each with its own time limit.
  auto ctx = CallContext(std::chrono::seconds(300));
  if (grpc::Status s = (*daemon)->Control().Login(ctx.get(), req, &reply); !s.ok()) return CallError(s);
  auto st = (*daemon)->GetStatus();
  if (!st) return st.Err();
  fmt::print("logged in as {}\n", st->user_name());
  return {};
}

util::Error RunLogout(const Invocation& in) {
  if (!in.args.empty()) return Usage("logout takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  ::Empty reply;
  auto ctx = CallContext();
  if (grpc::Status s = (*daemon)->Control().Logout(ctx.get(), ::Empty(), &reply); !s.ok()) return CallError(s);
  fmt::print("logged out\n");
  return {};
}

util::Error AskAndAwaitStop(Daemon& d, const std::function<grpc::Status()>& ask) {
  // The daemon's process when this process can see it, else a connection
  // of our own that closes with the daemon.
  util::UniqueFd fd(d.Pid() > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, d.Pid(), 0)) : -1);
  const bool by_pid = fd.Valid();
  if (!by_pid) {
    auto watch = DialSocket(d.Path());
    if (!watch) return watch.Err();
    fd.Reset(*watch);
  }
  if (grpc::Status s = ask(); !s.ok()) return CallError(s);
  const auto deadline = Clock::now() + kStopLimit;
  bool gone = false;
  while (!gone && Clock::now() < deadline) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, millisUntil(deadline)) <= 0) continue;
    if (by_pid) {
      gone = true;
    } else {
      char buf[4096];  // the server's greeting, then the end
      gone = ::read(fd.Get(), buf, sizeof(buf)) <= 0;
    }
  }
  fd.Reset();
  if (!gone) return util::Errorf("the daemon did not stop within {} s", kStopLimit.count());
  return {};
}

util::Error RunStop(const Invocation& in) {
  if (!in.args.empty()) return Usage("stop takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  Daemon& d = **daemon;
  util::Error err = AskAndAwaitStop(d, [&] {
    ::Empty reply;
    auto ctx = CallContext();
    return d.Control().Shutdown(ctx.get(), ::Empty(), &reply);
  });
  if (err) return err;
  fmt::print("stopped\n");
  return {};
}

util::Error RunWait(const Invocation& in) {
  if (!in.args.empty()) return Usage("wait takes no arguments; name tunnels with --tunnel");
  auto secs = seconds(in.flags.client.timeout, "--timeout");
  if (!secs) return secs.Err();
  const auto deadline = Clock::now() + std::chrono::seconds(*secs);
  const std::vector<std::string>& named = in.flags.client.tunnels;
  for (;;) {
    auto daemon = Daemon::Connect(in.flags.client.socket);
    if (!daemon) {
      if (Clock::now() >= deadline)
        return NotReady(fmt::format("not ready after {} s: {}", *secs, daemon.Err().Text()));
      waitForSocket(SocketCandidates(in.flags.client.socket), deadline);
      continue;
    }
    Daemon& d = **daemon;
    util::Error err = waitReady(d, deadline, [&]() -> util::Result<std::string> {
      auto r = daemonReady(d, named);
      // A daemon that went away may be restarting: connect again.
      if (!r && r.Err().Text().starts_with("the daemon closed"))
        return util::Error::WithPayload(r.Err().Text(), Lost{});
      return r;
    });
    if (!err) break;
    if (err.As<ExitStatus>()) return NotReady(fmt::format("not ready after {} s: {}", *secs, err.Text()));
    if (!err.As<Lost>()) return err;
  }
  fmt::print("ready\n");
  return {};
}

}  // namespace tunlab::cli
