// Version texts. frpc versions read "major.minor.patch-dist-rev[-tag-n]".
#include "util/version.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"

namespace tunlab::util {
namespace {

std::vector<std::string_view> splitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  out.push_back(s);
  return out;
}

template <class T>
T parseOrZero(std::string_view s) {
  T v{};
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

std::int64_t releaseNumber(std::string_view v, int i) {
  auto dotted = v.substr(0, v.find('-'));
  auto pieces = splitN(dotted, '.', SIZE_MAX);
  if (pieces.size() < 3) return 0;
  return parseOrZero<std::int64_t>(pieces[i]);
}

double distributionRank(std::string_view v) {
  auto pieces = splitN(v, '-', 5);
  if (pieces.size() < 3) return 0;
  const double r = parseOrZero<double>(pieces[2]);
  if (pieces.size() < 5) return r;
  const auto n = parseOrZero<std::int64_t>(pieces[4]);
  double d = 0;
  if (pieces[3] == "rc") {
    d = 0.01;
  } else if (pieces[3] == "beta") {
    d = 0.02;
  } else if (pieces[3] == "alpha") {
    d = 0.03;
  }
  return r - d + static_cast<double>(n) * 0.001;
}

}  // namespace

std::string_view BuildVersion() { return build::kBuildVersion; }

std::string VersionFullOf(std::string_view version, std::string_view timestamp, std::string_view commit) {
  if (timestamp.empty()) return std::string(version);
  // Shown in a fixed UTC+8 zone whatever the local zone is.
  std::time_t t = static_cast<std::time_t>(parseOrZero<std::int64_t>(timestamp)) + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{} (built: {:04d}-{:02d}-{:02d} {:02d}:{:02d}) {}", version, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, commit);
}

std::string_view BuildOs() { return "linux"; }

// Chosen at compile time. The mips64 test comes before the plain one because __mips__ is defined
// for both.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

std::string VersionFull() { return VersionFullOf(build::kBuildVersion, BuildTimestamp(), BuildCommit()); }

bool FrpcVersionLessThan(std::string_view a, std::string_view b) {
  for (int i = 0; i < 3; ++i) {
    const auto x = releaseNumber(a, i);
    const auto y = releaseNumber(b, i);
    if (x != y) return x < y;
  }
  return distributionRank(a) < distributionRank(b);
}

}  // namespace tunlab::util
