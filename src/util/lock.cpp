// flock(2)-based pid file lock.
#include "util/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tunlab::util {
namespace {

constexpr int kLockAttempts = 100;

class PidFileLock final : public SingletonLock {
 public:
  PidFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PidFileLock() override { Close(); }

  // The file goes while it is still locked: whoever opens the path after
  // that gets a new file, and whoever opened the old one sees that it is no
  // longer at the path once it gets the lock.
  void Close() override {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
};

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::pwrite(fd, s.data() + off, s.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Whether the open file is still the one at the path.
bool StillAtPath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

Result<std::unique_ptr<SingletonLock>> AcquireLock(const std::string& path, int pid) {
  int fd = -1;
  // A holder that was leaving may have removed the file between our open
  // and our lock: then the lock is on a file nobody else will open, and we
  // try again with the path's new file.
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Errorf("failed to open pid file: open {}: {}", path, ErrnoText(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      return Errorf("failed to lock pid file: {}", ErrnoText(e));
    }
    if (StillAtPath(fd, path)) break;
    ::close(fd);
    if (attempt == kLockAttempts) return Errorf("failed to lock pid file: {} keeps being replaced", path);
  }
  auto lock = std::make_unique<PidFileLock>(fd, path);
  // Truncate first so no digits of an older, longer pid survive. The content
  // is informational: the lock is held even if writing it fails.
  (void)(::ftruncate(fd, 0) == 0 && WriteAll(fd, std::to_string(pid)));
  return std::unique_ptr<SingletonLock>(std::move(lock));
}

}  // namespace tunlab::util
