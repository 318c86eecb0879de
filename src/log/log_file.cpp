// Daily log files.
#include "log/log_file.h"
#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace tunlab::log {

namespace fs = std::filesystem;

namespace {

// Names, opens and prunes log files that are split by local calendar day. DailyFileName builds the
// name for a point in time, OpenForAppend creates the file along with its directories, and
// PruneDailyFiles uses ListDailyFiles to find older ones and deletes those with the earliest
// modification time. Pruning problems are printed to the given stream and do not stop the caller.
struct DailyFile {
  fs::path path;
  std::int64_t mtime;
};

std::vector<DailyFile> listDailyFiles(const fs::path& dir) {
  std::vector<DailyFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDailyPrefix) || !name.ends_with(".log")) continue;
    struct stat st {};
    // A file that cannot be examined sorts first, as the oldest.
    const std::int64_t mtime = ::stat(it->path().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    files.push_back({it->path(), mtime});
  }
  return files;
}

}  // namespace

std::string DailyFileName(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0 and 9 are printed as 20250109.
  return fmt::format("{}.{:04}{:02}{:02}.log", kDailyPrefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void PruneDailyFiles(const fs::path& dir, const std::string& today, std::int64_t keep, std::FILE* err) {
  if (keep < 1) {
    // Removing every file, today's included, is never what a user means by
    // this; keep the history instead.
    fmt::print(err, "log_file_keep_count {} is below 1; old log files are kept\n", keep);
    return;
  }
  std::vector<DailyFile> files = listDailyFiles(dir);
  const auto count = static_cast<std::int64_t>(files.size());
  if (count < keep) return;
  std::error_code ec;
  const bool today_exists = fs::exists(dir / today, ec);
  const std::int64_t remove = std::min(count, count - keep + (today_exists ? 0 : 1));
  std::sort(files.begin(), files.end(), [](const DailyFile& a, const DailyFile& b) { return a.mtime < b.mtime; });
  for (std::int64_t i = 0; i < remove; ++i) {
    const fs::path& p = files[static_cast<std::size_t>(i)].path;
    if (::remove(p.c_str()) != 0) {
      fmt::print(err, "unable to remove old log file {}: {}\n", p.string(), util::ErrnoText(errno));
    }
  }
}

void MakeDirs(const fs::path& dir, unsigned mode) {
  fs::path partial;
  for (const fs::path& part : dir) {
    // Grows the path one component at a time, parents first, because mkdir creates only the last
    // level.
    partial /= part;
    ::mkdir(partial.c_str(), mode);  // existing components fail harmlessly
  }
}

util::Result<std::FILE*> OpenForAppend(const fs::path& path) {
  if (path.has_parent_path()) MakeDirs(path.parent_path(), 0755);
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return util::Error::New(fmt::format("open {}: {}", path.string(), util::ErrnoText(errno)));
  std::FILE* f = ::fdopen(fd.Get(), "a");
  if (!f) return util::Error::New(fmt::format("open {}: {}", path.string(), util::ErrnoText(errno)));
  fd.Release();  // the stream owns it now
  return f;
}

}  // namespace tunlab::log
