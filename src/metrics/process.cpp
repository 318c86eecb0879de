// The standard process metrics, read from /proc at each scrape.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/collectors.h"

namespace tunlab::metrics {

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily one(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  (type == MetricType::Counter ? m.counter.value : m.gauge.value) = value;
  f.metric.push_back(std::move(m));
  return f;
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses itself: field 3 (state) comes first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double openFds() {
  // Linux 6.2 and later give the count as the directory's size, which saves
  // listing thousands of frpc pipes at every scrape; older kernels say 0.
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  const std::vector<std::string> f = statFields();
  // Field n of the file is f[n - 3].
  if (f.size() < 22) return out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double cpu = (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / ticks;
  out.push_back(
      one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, cpu));
  out.push_back(one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds()));
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    out.push_back(one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                      static_cast<double>(nofile.rlim_cur)));
  }
  out.push_back(
      one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, std::stod(f[23 - 3])));
  out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                    std::stod(f[24 - 3]) * page));
  out.push_back(one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                    MetricType::Gauge, bootTime() + std::stod(f[22 - 3]) / ticks));
  out.push_back(
      one("process_threads", "Number of OS threads in the process.", MetricType::Gauge, std::stod(f[20 - 3])));
  return out;
}

}  // namespace tunlab::metrics
