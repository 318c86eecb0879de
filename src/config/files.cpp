// Plain POSIX calls: the replace protocol depends on rename and fsync
// semantics that stream libraries hide.
#include "config/files.h"
#include "util/fd.h"
#include "util/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tunlab::config {
namespace {

using util::Error;

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, util::ErrnoText(err)));
}

// Writes into a freshly created descriptor, optionally syncs, and closes it.
Error writeAndClose(util::UniqueFd fd, const std::string& path, std::string_view data, bool sync) {
  Error err;
  if (const int e = util::WriteAll(fd.Get(), data)) err = pathError("write", path, e);
  if (!err && sync && ::fsync(fd.Get()) != 0) err = pathError("sync", path, errno);
  if (const int e = fd.Close(); e != 0 && !err) err = pathError("close", path, e);
  return err;
}

Error writeSyncedTemp(const std::string& tmp, std::string_view text) {
  // A leftover from an interrupted save is stale; O_EXCL then guarantees a
  // new file of our own with our permission bits.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return pathError("remove", tmp, errno);
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return pathError("open", tmp, errno);
  Error err = writeAndClose(std::move(fd), tmp, text, true);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

util::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  // Without O_NONBLOCK a FIFO would hold the open until a writer comes, and
  // a device may never end its read; only a regular file is read at all.
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return pathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR);
    return Error::New(fmt::format("open {}: not a regular file", path));
  }
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  auto content = ReadFileIfExists(path);
  if (!content) return content.Err();
  if (!*content) return pathError("open", path, ENOENT);
  return std::move(**content);
}

bool HoldsPrivately(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
              static_cast<std::size_t>(st.st_size) == text.size();
  char buf[16384];
  while (same) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && text.empty();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    same = got <= text.size() && text.compare(0, got, buf, got) == 0;
    text.remove_prefix(std::min(got, text.size()));
  }
  ::close(fd);
  return same;
}

util::Error WritePrivateFile(const std::string& path, std::string_view data) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return pathError("open", path, errno);
  // An existing file keeps its bits on open; these files hold keys.
  if (::fchmod(fd.Get(), 0600) != 0) return pathError("chmod", path, errno);
  return writeAndClose(std::move(fd), path, data, false);
}

util::Error WriteWithBackup(const std::string& path, std::string_view text,
                            const std::function<void(WriteStep)>& observer) {
  auto notify = [&](WriteStep step) {
    if (observer) observer(step);
  };
  const std::string tmp = path + ".tmp";
  if (Error err = writeSyncedTemp(tmp, text)) return err;
  notify(WriteStep::kTempSynced);

  // No previous file, or one that cannot be moved: the save goes on without
  // a fresh backup.
  ::rename(path.c_str(), (path + ".bak").c_str());
  notify(WriteStep::kOldMovedAside);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", tmp, err);
  }
  util::SyncParentDir(path);
  notify(WriteStep::kNewInPlace);
  return {};
}

}  // namespace tunlab::config
