// Replacing a file on disk. The daemon replaces its own executable and
// frpc's while they may be running, and may be killed at any moment while
// it does: the new content is written and synced beside the target first,
// and only a rename, which either happens or does not, puts it in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "env/env.h"
#include "update/streams.h"
#include "update/update.h"
#include "util/fd.h"
#include "util/helpers.h"

namespace tunlab::update {

namespace {

using util::Error;

Error pathError(std::string_view op, const std::string& path, int err) {
  return util::Errorf("{} {}: {}", op, path, util::ErrnoText(err));
}

std::string parentDir(const std::string& path) {
  const std::string clean = env::CleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::string clean = env::CleanPath(path);
  return clean.substr(clean.rfind('/') + 1);
}

Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : pathError("mkdir", dir, ENOTDIR);
  const std::string parent = parentDir(dir);
  if (parent != dir) {
    if (Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return {};
}

// The permission bits of the file at `path`; nothing when there is none.
util::Result<std::optional<mode_t>> existingMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode & 0777);
  if (errno == ENOENT) return std::optional<mode_t>();
  return pathError("stat", path, errno);
}

Error copyAndSync(std::istream& in, int fd, const std::string& path) {
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (const int err = util::WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())))) {
      return pathError("write", path, err);
    }
  }
  if (Error err = ReadError(in)) return err;
  if (::fsync(fd) != 0) return pathError("sync", path, errno);
  return {};
}

Error fillTemp(int fd, const std::string& tmp, const std::string& path, mode_t mode, std::istream& in) {
  // Set before writing: the file must be runnable the moment it is in place.
  if (::fchmod(fd, mode) != 0) return util::Errorf("文件创建失败 [{}]: {}", path, pathError("chmod", tmp, errno));
  if (Error err = copyAndSync(in, fd, tmp)) return util::Errorf("文件写入失败 [{}]: {}", path, err);
  return {};
}

// A new file beside `path` with the given bits and the whole of `in`,
// synced to disk; returns its name.
util::Result<std::string> writeTemp(const std::string& path, mode_t mode, std::istream& in) {
  std::string tmp = parentDir(path) + "/." + baseName(path) + ".update-XXXXXX";
  util::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return util::Errorf("文件创建失败 [{}]: {}", path, pathError("open", tmp, errno));
  Error err = fillTemp(fd.Get(), tmp, path, mode, in);
  if (const int e = fd.Close(); e != 0 && !err) {
    err = util::Errorf("文件写入失败 [{}]: {}", path, pathError("close", tmp, e));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

// Frees the path when the temporary file cannot be renamed over what is
// there: the old file is removed, or else moved aside to "<path>.del",
// where it stays.
Error clearPath(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return {};
  const Error removal = pathError("remove", path, errno);
  if (::rename(path.c_str(), (path + ".del").c_str()) == 0) return {};
  return util::Errorf("原文件移除失败 [{}]: {}", path, removal);
}

// Makes the rename durable. Some file systems cannot sync a directory; the
// file is in place either way.
Error moveIntoPlace(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = clearPath(path);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
      err = util::Errorf("文件创建失败 [{}]: {}", path, pathError("rename", tmp, errno));
    }
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  util::SyncParentDir(env::CleanPath(path));
  return {};
}

}  // namespace

Error UpdateFile(const std::string& path, std::istream& in) {
  if (Error err = mkdirAll(parentDir(path))) return util::Errorf("父目录创建失败 [{}]: {}", path, err);
  auto old = existingMode(path);
  if (!old) return util::Errorf("文件状态获取失败 [{}]: {}", path, old.Err());
  auto tmp = writeTemp(path, old->value_or(0755), in);
  if (!tmp) return tmp.Err();
  return moveIntoPlace(*tmp, path);
}

}  // namespace tunlab::update
