// Pushes records through LoggerSourced::Info into the logging task (ring and
// log file, standard output off) with 0 and with 4 live log streams, and
// compares with a plain buffered fwrite of the same lines.
//
//   build/bench/logger [records]     (default 1000000)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log_line.h"
#include "log/logger.h"
#include "testing/temp_dir.h"

namespace {

using namespace tunlab;
using Clock = std::chrono::steady_clock;

// The rate is what the requirement is about; the CPU time of all threads per
// record is the steadier figure on a machine that others share.
struct Figures {
  double rate = 0;
  double cpu_ns = 0;

  void KeepBest(const Figures& run) {
    rate = std::max(rate, run.rate);
    cpu_ns = cpu_ns == 0 ? run.cpu_ns : std::min(cpu_ns, run.cpu_ns);
  }
};

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

class Stopwatch {
 public:
  Figures Stop(long records) const {
    const double wall = std::chrono::duration<double>(Clock::now() - wall_).count();
    return Figures{records / wall, (cpuSeconds() - cpu_) * 1e9 / records};
  }

 private:
  Clock::time_point wall_ = Clock::now();
  double cpu_ = cpuSeconds();
};

void print(std::string_view what, const Figures& f, const Figures& base) {
  fmt::print("{:<36}{:>10.0f} records/s ({:>3.0f}% of fwrite), {:>5.0f} ns CPU per record\n", what, f.rate,
             100 * f.rate / base.rate, f.cpu_ns);
}

// A log stream that only counts, so the figure is the logger's own cost; a
// cache line each, so that the streams do not slow one another down.
class alignas(64) Counter : public util::Sendable<log::Record> {
 public:
  util::Error Send(const log::Record&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return util::Error();
  }
  std::atomic<long> count{0};
};

Figures runLogger(const std::filesystem::path& dir, long records, int subscribers) {
  log::Settings settings;
  settings.stdout_echo = false;
  settings.file = fmt::format("logger-{}.log", subscribers);
  log::Options opts;
  opts.dir = dir;
  auto logger = log::Logger::Create(settings, opts);
  if (!logger) {
    fmt::print(stderr, "{}\n", logger.Err().Text());
    std::exit(1);
  }
  std::vector<Counter> counters(subscribers);
  std::vector<std::jthread> streams;
  streams.reserve(counters.size());
  for (Counter& c : counters) streams.emplace_back([&] { (*logger)->Broadcasts().Subscribe(c); });
  while ((*logger)->Broadcasts().Size() < static_cast<std::size_t>(subscribers)) std::this_thread::yield();

  log::LoggerSourced src(**logger, "Service");
  const Stopwatch watch;
  for (long i = 0; i < records; ++i) src.Info("record {} of tunnel {}", i, "web");
  (*logger)->Stop();  // returns once every record is written and handed to the streams
  streams.clear();    // and these once every stream has sent what it was handed
  const Figures figures = watch.Stop(records);
  // Stop ends the streams first, so records still queued then are written but
  // not streamed: up to a queue's worth is expected to be missing here.
  for (Counter& c : counters) {
    if (c.count.load() + static_cast<long>(log::Logger::kQueueCapacity) < records) {
      fmt::print(stderr, "a stream saw only {} records\n", c.count.load());
      std::exit(1);
    }
  }
  return figures;
}

Figures runFwrite(const std::filesystem::path& dir, long records) {
  std::FILE* f = std::fopen((dir / "fwrite.log").c_str(), "a");
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  fmt::memory_buffer line;
  std::int64_t second = -1;
  std::string time_text;
  const Stopwatch watch;
  for (long i = 0; i < records; ++i) {
    // The time text changes once a second; formatting it per line would
    // flatter the logger, which caches it the same way.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now != second) time_text = log::FormatTime(second = now);
    line.clear();
    fmt::format_to(fmt::appender(line), "{} {} {} {}\n", time_text, "Info", "Service",
                   fmt::format("record {} of tunnel {}", i, "web"));
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return watch.Stop(records);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
  const testing::TempDir tmp("tunlab-logger-bench");
  const std::filesystem::path& dir = tmp.Path();

  fmt::print("records: {}\n", records);
  // The machine is shared: the best of three interleaved runs shows each
  // path's own cost.
  Figures plain, zero, four;
  for (int round = 0; round < 3; ++round) {
    plain.KeepBest(runFwrite(dir, records));
    zero.KeepBest(runLogger(dir, records, 0));
    four.KeepBest(runLogger(dir, records, 4));
  }
  print("fwrite (buffered, formatted lines):", plain, plain);
  print("logger, 0 subscribers:", zero, plain);
  print("logger, 4 subscribers:", four, plain);
  return 0;
}
