// flock(2)-based pid file lock.
#include "util/lock.h"
#include "util/fd.h"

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
  PidFileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int Fd() const { return fd_.Get(); }
  ~PidFileLock() override { Close(); }

  // The file goes while it is still locked: whoever opens the path after
  // that gets a new file, and whoever opened the old one sees that it is no
  // longer at the path once it gets the lock.
  void Close() override {
    if (!fd_) return;
    ::unlink(path_.c_str());
    ::flock(fd_.Get(), LOCK_UN);
    fd_.Reset();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

// Whether the open file is still the one at the path.
bool StillAtPath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

Result<std::unique_ptr<SingletonLock>> AcquireLock(const std::string& path, int pid) {
  UniqueFd fd;
  // A holder that was leaving may have removed the file between our open
  // and our lock: then the lock is on a file nobody else will open, and we
  // try again with the path's new file.
  for (int attempt = 0;; ++attempt) {
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return Errorf("failed to open pid file: open {}: {}", path, ErrnoText(errno));
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return Errorf("failed to lock pid file: {}", ErrnoText(errno));
    if (StillAtPath(fd.Get(), path)) break;
    fd.Reset();
    if (attempt == kLockAttempts) return Errorf("failed to lock pid file: {} keeps being replaced", path);
  }
  auto lock = std::make_unique<PidFileLock>(std::move(fd), path);
  // Truncate first so no digits of an older, longer pid survive (the new
  // descriptor writes from the start). The content is informational: the
  // lock is held even if writing it fails.
  (void)(::ftruncate(lock->Fd(), 0) == 0 && WriteAll(lock->Fd(), std::to_string(pid)) == 0);
  return std::unique_ptr<SingletonLock>(std::move(lock));
}

}  // namespace tunlab::util
