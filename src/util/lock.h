// The single-instance lock: an exclusive advisory lock on a pid file, held for
// the life of the command that took it and dropped by the kernel on any exit.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace tunlab::util {

class SingletonLock {
 public:
  virtual ~SingletonLock() = default;
  // Releases the lock, closes the file and deletes it. Errors are ignored.
  virtual void Close() = 0;
};

// Takes the lock on `path` for process `pid`, writing the pid into the file.
Result<std::unique_ptr<SingletonLock>> AcquireLock(const std::string& path, int pid);

}  // namespace tunlab::util
