// Small process-level helpers: passwords, size texts, the local control
// socket, the desktop URL opener, the kernel version and interrupt signals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "util/channel.h"
#include "util/error.h"
#include "util/fd.h"

namespace tunlab::util {

inline constexpr std::string_view kDefaultPasswordAlphabet =
    "abcdedfghijklmnopqrstABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%*";

std::string RandomPassword(std::size_t length, std::string_view alphabet = {});

// "1023 B", "1.5 KiB", "1.0 MiB".
std::string HumanSize(std::uint64_t n);

// Makes a rename into the directory of `path` durable. Some file systems
// cannot sync a directory; the files themselves are complete either way.
void SyncParentDir(const std::string& path);

// A listening Unix-domain stream socket that only this user can connect to.
class UnixListener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int Fd() const { return fd_.Get(); }
  const std::string& Addr() const { return path_; }
  // Returns a connected descriptor, or an error once the listener is closed.
  Result<int> Accept();
  // Wakes a blocked Accept, which then fails; call before Close when another
  // thread may be accepting.
  void Shutdown();
  // Closes the listener, then deletes the socket file.
  Error Close();

 private:
  UniqueFd fd_;
  std::string path_;
};

// Listens at `path`, replacing a stale socket left there (one nobody accepts
// on); a live socket or anything else at the path is an error and stays.
Result<std::unique_ptr<UnixListener>> CreateUnixPipe(const std::string& path);

// Opens an address with the desktop's opener; a no-op inside a container.
Error OpenUrl(const std::string& address, bool in_docker);

// The kernel release as "major.minor", or empty.
std::string OsVersion();
std::string OsVersionFrom(std::string_view release);

// SIGINT and SIGTERM, handed one at a time to `on_interrupt` outside the
// signal context (so it may lock and log). A loop that comes by often takes
// them with Poll, on its own thread; once it stops coming by, Relay hands
// them over at once on a thread of the relay's own, and Poll is not called
// again. The platform keeps at most one undelivered signal; further ones are
// dropped. The destructor waits for a handler under way.
class InterruptRelay {
 public:
  explicit InterruptRelay(std::function<void()> on_interrupt);
  ~InterruptRelay();
  InterruptRelay(const InterruptRelay&) = delete;
  InterruptRelay& operator=(const InterruptRelay&) = delete;

  // Hands over a signal that came since the last look, if one did.
  void Poll();
  // From now on signals go to `on_interrupt` as they come.
  void Relay();
  // Readable while a signal waits for Poll, for a loop's own wait.
  int WakeFd() const;

 private:
  bool take();
  void relay(std::stop_token st);

  std::function<void()> on_interrupt_;
  std::jthread thread_;
};

std::unique_ptr<InterruptRelay> OnInterrupt(std::function<void()> on_interrupt);

// Lifts the soft limit on open files to the hard limit: every running tunnel
// holds a few descriptors, and the usual soft limit of 1024 would cap a
// daemon at a few hundred tunnels.
void RaiseOpenFileLimit();

// Caps glibc's malloc arenas. Every thread that allocates gets an arena of
// its own, up to eight per core, and an arena keeps its pages once the
// thread is gone: the short tasks that fetch a thousand tunnels'
// configurations would leave a hundred arenas of a few pages each. The
// daemon's threads mostly wait, so two arenas cost no contention.
void LimitMallocArenas();

}  // namespace tunlab::util
