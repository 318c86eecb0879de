// This process's resident set, threads and open descriptors, read from /proc
// over a short span: threads and descriptors as the lowest count seen (what
// stays open, not what a call in flight holds for a moment), the resident
// set as the highest.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tunlab::soak {

struct Figures {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

inline long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

inline long OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the directory's own
}

inline Figures SampleFigures(std::chrono::milliseconds span, int samples = 12) {
  Figures out{0, 1L << 30, 1L << 30};
  for (int i = 0; i < samples; ++i) {
    if (i > 0) std::this_thread::sleep_for(span / samples);
    out.rss_kb = std::max(out.rss_kb, StatusField("VmRSS:"));
    out.threads = std::min(out.threads, StatusField("Threads:"));
    out.fds = std::min(out.fds, OpenDescriptors());
  }
  return out;
}

}  // namespace tunlab::soak
