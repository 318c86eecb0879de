// Non-blocking writes to standard output. O_NONBLOCK is never set on the
// descriptor the process inherited: its open file description is shared
// with whoever else holds it (the shell, the next program of a pipeline),
// which would start to see EAGAIN. A pipe or a terminal is opened a second
// time through /proc instead, which gives a description of our own.
#include "log/stdout_echo.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tunlab::log {

namespace {

// Errors after which nothing written will ever be read.
bool readerGone(int err) {
  return err == EPIPE || err == EIO || err == EBADF || err == ENXIO || err == ECONNRESET || err == ENOTCONN;
}

}  // namespace

StdoutEcho::StdoutEcho(std::FILE* out) : out_(out) {
  // What stdio holds already goes first.
  std::fflush(out_);
  const int fd = ::fileno(out_);
  if (fd < 0) return;  // kStdio
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    gone_ = true;
    return;
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    mode_ = Mode::kFile;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    fd_ = own;
    own_fd_ = true;
    mode_ = Mode::kOwnFd;
    return;
  }
  if (errno == ENXIO) {  // a FIFO that nobody has open for reading
    gone_ = true;
    return;
  }
  mode_ = Mode::kPollOnce;  // no /proc: room is asked for before each write
}

StdoutEcho::~StdoutEcho() {
  if (own_fd_) ::close(fd_);
}

std::size_t StdoutEcho::Write(std::string_view text, std::span<const std::size_t> ends) {
  // Room made first, so the new lines find as much of it as can be.
  if (!pending_.empty()) flush();
  std::size_t dropped = 0;
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::size_t size = end - begin;
    if (gone_ || pending_.size() + size > kMaxPending) {
      ++dropped;
    } else {
      pending_.append(text.substr(begin, size));
    }
    begin = end;
  }
  const std::size_t before = gone_ ? 0 : static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), '\n'));
  flush();
  // Lines lost with a reader that went away during this write.
  if (gone_) dropped += before;
  return dropped;
}

void StdoutEcho::flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const long n = writeSome(pending_.data() + done, pending_.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (readerGone(errno) && mode_ != Mode::kFile) gone_ = true;
      // Another failure (a full disk) costs what waits, as a failed write did.
      done = pending_.size();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pending_.erase(0, done);
}

long StdoutEcho::writeSome(const char* data, std::size_t size) {
  for (;;) {
    long n = 0;
    switch (mode_) {
      case Mode::kStdio:
        n = static_cast<long>(std::fwrite(data, 1, size, out_));
        std::fflush(out_);
        if (n == 0) {
          errno = EIO;
          return -1;
        }
        return n;
      case Mode::kFile:
      case Mode::kOwnFd:
        n = ::write(fd_, data, size);
        break;
      case Mode::kSocket:
        n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kPollOnce: {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          errno = EPIPE;
          return -1;
        }
        // Room for PIPE_BUF bytes is what a pipe that polls writable has.
        n = ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
        break;
      }
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void StdoutEcho::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    flush();
    if (pending_.empty() || gone_) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fd_ < 0) return;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace tunlab::log
