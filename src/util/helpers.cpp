// Process helpers.
#include "util/helpers.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/fd.h"
#include "util/thread_start.h"

// Collects process-level helpers around Linux system calls: passwords, size texts, a private
// control socket, the URL opener, the kernel version, the open-file limit and interrupt relaying.
// CreateUnixPipe binds the socket and hands its descriptor to a UnixListener, which closes it and
// deletes the file. Signals travel from OnSignal through a process-wide pipe to the relay thread,
// which offers them on a channel. Most failures come back as error values, but an interrupt pipe
// that cannot be created aborts the process.
extern char** environ;

namespace tunlab::util {

std::string RandomPassword(std::size_t length, std::string_view alphabet) {
  // An empty alphabet selects the default, which also keeps the modulo below from dividing by
  // zero.
  if (alphabet.empty()) alphabet = kDefaultPasswordAlphabet;
  const Bytes random = RandomBytes(length);
  std::string out;
  out.reserve(length);
  for (auto b : random) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

void SyncParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

std::string HumanSize(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::uint64_t div = 1024;
  int exp = 0;
  // Stops at the largest unit that keeps the value below 1024. For 1536 the loop does not run and
  // the result is "1.5 KiB"; 1048576 takes one step to "1.0 MiB". The largest 64-bit value stops
  // at exp 5, so the unit index stays within the six letters.
  while (n / div >= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

// ---- Unix socket ----------------------------------------------------------

UnixListener::~UnixListener() { Close(); }

Result<int> UnixListener::Accept() {
  for (;;) {
    int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR) continue;
    return Errorf("accept unix {}: {}", path_, ErrnoText(errno));
  }
}

void UnixListener::Shutdown() {
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Error UnixListener::Close() {
  if (!fd_) return {};
  if (const int err = fd_.Close()) return Errorf("close unix {}: {}", path_, ErrnoText(err));
  if (::unlink(path_.c_str()) != 0) return Errorf("remove {}: {}", path_, ErrnoText(errno));
  return {};
}

namespace {

// Binds inside a fresh 0700 directory next to the target and moves the socket
// into place with its final mode, so no other user can ever connect to it.
Result<int> bindPrivately(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Errorf("listen unix {}: bind: invalid argument", path);
  const auto parent = std::filesystem::path(path).parent_path();
  std::string tmpl = (parent.empty() ? std::filesystem::path(".") : parent) / ".tunlab-sock-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Errorf("listen unix {}: {}", path, ErrnoText(errno));
  const std::string tmp = tmpl + "/s";
  auto cleanup = [&] {
    ::unlink(tmp.c_str());
    ::rmdir(tmpl.c_str());
  };
  if (tmp.size() >= sizeof(addr.sun_path)) {
    cleanup();
    return Errorf("listen unix {}: bind: invalid argument", path);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    cleanup();
    return Errorf("listen unix {}: socket: {}", path, ErrnoText(errno));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  Error err;
  // The link is where the socket takes its path, so its failure reads as bind's.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = Errorf("listen unix {}: bind: {}", path, ErrnoText(errno));
  } else if (::listen(fd.Get(), SOMAXCONN) != 0) {
    err = Errorf("listen unix {}: listen: {}", path, ErrnoText(errno));
  } else if (::chmod(tmp.c_str(), 0600) != 0) {
    err = Errorf("chmod {}: {}", path, ErrnoText(errno));
  } else if (::link(tmp.c_str(), path.c_str()) != 0) {
    // Not rename: that would replace whatever came to the path since it was
    // checked. A link fails on anything there.
    err = Errorf("listen unix {}: bind: {}", path, ErrnoText(errno));
  }
  cleanup();
  if (err) return err;
  return fd.Release();
}

// Makes room at `path` for a new socket. Only a stale socket goes: one that
// nobody accepts on, as an earlier run that was killed leaves it. A socket
// that a live server answers on, and anything that is no socket (a file the
// variable names by mistake), is left alone and refused.
Error removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("listen unix {}: {}", path, ErrnoText(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("listen unix {}: bind: file exists and is not a socket", path);
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Errorf("listen unix {}: bind: invalid argument", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Errorf("listen unix {}: socket: {}", path, ErrnoText(errno));
  // Non-blocking: a live server with a full backlog answers EAGAIN, and that
  // counts as live.
  const int rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int err = rc == 0 ? 0 : errno;
  fd.Reset();
  if (err == 0 || err == EAGAIN || err == EINPROGRESS)
    return Errorf("listen unix {}: bind: address already in use", path);
  if (err != ECONNREFUSED) return Errorf("listen unix {}: {}", path, ErrnoText(err));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove {}: {}", path, ErrnoText(errno));
  return {};
}

}  // namespace

Result<std::unique_ptr<UnixListener>> CreateUnixPipe(const std::string& path) {
  if (Error err = removeStaleSocket(path)) return err;
  auto fd = bindPrivately(path);
  if (!fd) return fd.Err();
  return std::make_unique<UnixListener>(*fd, path);
}

// ---- URL opener -----------------------------------------------------------

Error OpenUrl(const std::string& address, bool in_docker) {
  if (in_docker) return {};
  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence the tests on rc. The
  // address is passed as one argument, with no shell to split it.
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    if (rc == ENOENT) return Error::New("exec: \"xdg-open\": executable file not found in $PATH");
    return Errorf("fork/exec xdg-open: {}", ErrnoText(rc));
  }
  int status = 0;
  // Blocks until the opener exits, which also reaps the child; a wait interrupted by a signal is
  // resumed.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return {};
}

// ---- OS version -----------------------------------------------------------

std::string OsVersionFrom(std::string_view release) {
  int major = 0, minor = 0;
  const std::string s(release);
  // Both numbers must parse: "6.8.0-generic" gives "6.8", while "6" alone gives an empty string.
  if (std::sscanf(s.c_str(), "%d.%d", &major, &minor) < 2) return "";
  return fmt::format("{}.{}", major, minor);
}

std::string OsVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return OsVersionFrom(u.release);
}

// ---- Interrupts -----------------------------------------------------------

namespace {

// Global because a signal handler receives no context pointer. The pipe is created once and kept
// for later relays.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_pending{false};

void onSignal(int) {
  // One slot: a signal that finds it occupied is dropped.
  if (g_signal_pending.exchange(true)) return;
  const int saved = errno;
  const char b = 1;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

InterruptRelay::InterruptRelay(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int InterruptRelay::WakeFd() const { return g_signal_pipe[0]; }

void InterruptRelay::Poll() {
  if (take() && on_interrupt_) on_interrupt_();
}

void InterruptRelay::Relay() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    NameThisThread("signals");
    relay(st);
  });
}

// Whether a signal byte was waiting; the destructor's wake-up byte is not one.
bool InterruptRelay::take() {
  char b = 0;
  ssize_t n = 0;
  while ((n = ::read(g_signal_pipe[0], &b, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1 || b != 1) return false;
  g_signal_pending.store(false);
  return true;
}

InterruptRelay::~InterruptRelay() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const char b = 0;  // wakes the relay's wait
  (void)!::write(g_signal_pipe[1], &b, 1);
  thread_.join();
}

void InterruptRelay::relay(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (st.stop_requested()) return;
    if (take() && on_interrupt_) on_interrupt_();
  }
}

std::unique_ptr<InterruptRelay> OnInterrupt(std::function<void()> on_interrupt) {
  return std::make_unique<InterruptRelay>(std::move(on_interrupt));
}

void LimitMallocArenas() {
  // MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  // Does nothing when the soft limit already equals the hard one. Raising it that far needs no
  // privilege.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace tunlab::util
