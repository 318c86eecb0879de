// Pushes records through LoggerSourced::Info into the logging task (ring and
// log file, standard output off) with 0 and with 4 live log streams, and
// compares with a plain buffered fwrite of the same lines.
//
//   build/bench/logger [records]     (default 1000000)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log_line.h"
#include "log/logger.h"

namespace {

using namespace tunlab;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A log stream that only counts, so the figure is the logger's own cost.
class Counter : public util::Sendable<log::Record> {
 public:
  util::Error Send(const log::Record&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return util::Error();
  }
  std::atomic<long> count{0};
};

double RunLogger(const std::filesystem::path& dir, long records, int subscribers) {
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
  for (Counter& c : counters) streams.emplace_back([&] { (*logger)->Broadcasts().Subscribe(c); });
  while ((*logger)->Broadcasts().Size() < static_cast<std::size_t>(subscribers)) std::this_thread::yield();

  log::LoggerSourced src(**logger, "Service");
  const auto start = Clock::now();
  for (long i = 0; i < records; ++i) src.Info("record {} of tunnel {}", i, "web");
  (*logger)->Stop();  // returns once every record is written and handed to the streams
  streams.clear();     // and these once every stream has sent what it was handed
  const double secs = Seconds(start);
  // Stop ends the streams first, so records still queued then are written but
  // not streamed: up to a queue's worth is expected to be missing here.
  for (Counter& c : counters) {
    if (c.count.load() + static_cast<long>(log::Logger::kQueueCapacity) < records) {
      fmt::print(stderr, "a stream saw only {} records\n", c.count.load());
    }
  }
  return records / secs;
}

double RunFwrite(const std::filesystem::path& dir, long records) {
  std::FILE* f = std::fopen((dir / "fwrite.log").c_str(), "a");
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  fmt::memory_buffer line;
  std::int64_t second = -1;
  std::string time_text;
  const auto start = Clock::now();
  for (long i = 0; i < records; ++i) {
    // The time text changes once a second; formatting it per line would
    // flatter the logger, which caches it the same way.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    if (now != second) time_text = log::FormatTime(second = now);
    line.clear();
    fmt::format_to(fmt::appender(line), "{} {} {} {}\n", time_text, "Info", "Service",
                   fmt::format("record {} of tunnel {}", i, "web"));
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return records / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/tunlab-logger-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;

  fmt::print("records: {}\n", records);
  // The machine is shared: the best of three runs shows each path's own cost.
  double plain = 0, zero = 0;
  for (int round = 0; round < 3; ++round) {
    plain = std::max(plain, RunFwrite(dir, records));
    zero = std::max(zero, RunLogger(dir, records, 0));
  }
  fmt::print("fwrite (buffered, formatted lines): {:>10.0f} records/s\n", plain);
  fmt::print("logger, 0 subscribers:              {:>10.0f} records/s ({:.0f}% of fwrite)\n", zero,
             100 * zero / plain);
  std::fflush(stdout);
  // Every record wakes each stream's thread, so one run says enough.
  const double four = RunLogger(dir, records, 4);
  fmt::print("logger, 4 subscribers:              {:>10.0f} records/s ({:.0f}% of fwrite)\n", four,
             100 * four / plain);
  std::filesystem::remove_all(dir);
  return 0;
}
