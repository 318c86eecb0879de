// Supervision at scale: the service logs in to the local stand-in of the
// tunnel service, which holds N enabled tunnels whose frpc (tools/fake-frpc)
// reports success and then traffic every second. Once every tunnel is
// RUNNING the process is sampled for a while.
//
//   build/bench/supervise [tunnels] [seconds] [scrape]   (default 1000, 60 and 15)
//
// bench/supervise/supervisord.py runs it beside supervisord keeping as many
// copies of the same fake frpc, the baseline of the same run.
//
// Prints the time from login to all RUNNING, the resident set, the heap each
// tunnel adds, the thread count, the CPU used as a share of one core and the
// main loop's pass duration (p50, p99, max). It is linked as the daemon is
// (bench/CMakeLists.txt), so the resident set is the shipped build's. The figures are this process's, which is the
// service with its gRPC socket and nothing else besides the sampling. Every
// `scrape` seconds of the sample the metrics are read as the listener
// answers a scrape (gzipped); their CPU is counted apart and printed as the
// share of one core they add (0: no scrapes).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embed/resources.h"
#include "log/logger.h"
#include "metrics/listener.h"
#include "net/dialer.h"
#include "service/service.h"
#include "testing/fake_service.h"
#include "testing/temp_dir.h"
#include "util/helpers.h"

namespace {

using namespace tunlab;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Main sets this key as the service's Token, and the catalogue uses it as the user's key and every
// tunnel's owner, so all three must stay the same.
const std::string kKey = "bench-access-key-0123456789";

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return -1;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

nlohmann::json catalogue(int n) {
  nlohmann::json tunnels = nlohmann::json::array();
  nlohmann::json configs = nlohmann::json::object();
  for (int i = 1; i <= n; ++i) {
    tunnels.push_back({{"id", i},
                       {"node", 1},
                       {"name", "t" + std::to_string(i)},
                       {"type", "tcp"},
                       {"local_ip", "127.0.0.1"},
                       {"local_port", 10000 + i},
                       {"owner", kKey}});
    configs[std::to_string(i)] = "#fake: report start\n#fake: traffic\n";
  }
  return {{"users", {{kKey, {{"id", 1}, {"name", "bench"}}}}}, {"tunnels", tunnels}, {"configs", configs}};
}

// Bytes the allocator has handed out and not taken back, in every arena.
double heapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Scrapes the service's metrics at a fixed period on a thread of its own.
struct Scraper {
  Scraper(const metrics::Exposition& m, int period_s) {
    if (period_s <= 0) return;
    thread = std::jthread([&m, period_s, this](std::stop_token st) {
      metrics::HttpRequest req{boost::beast::http::verb::get, "/metrics", 11};
      req.set(boost::beast::http::field::accept_encoding, "gzip");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait_for(lk, st, std::chrono::seconds(period_s), [] { return false; });
        if (st.stop_requested()) return;
        const double t0 = threadCpuSeconds();
        const metrics::HttpResponse res = metrics::Respond(req, m, "");
        cpu += threadCpuSeconds() - t0;
        bytes = res.body().size();
        ++scrapes;
      }
    });
  }
  // Stops and joins; the figures are final afterwards.
  void Stop() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
  double cpu = 0;
  std::size_t bytes = 0;
  int scrapes = 0;
  std::jthread thread;
};

int running(service::Service& svc) {
  int n = 0;
  svc.Tunnels().ForEach([&](std::int32_t, service::Tunnel& t) { n += t.Message().state() == ::Tunnel_State_RUNNING; });
  return n;
}

// Collects pass durations from the service's on_tick callback while main switches recording on and
// off. The mutex guards the vector; the flag is atomic because it is read without the lock.
struct TickTimes {
  std::mutex mu;
  std::vector<double> ms;
  std::atomic<bool> record{false};
  void Add(std::chrono::nanoseconds d) {
    if (!record) return;
    std::lock_guard lk(mu);
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  double Percentile(double p) {
    std::lock_guard lk(mu);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    // With 200 samples, p = 0.99 picks index 198. For p = 1.0 the index would be 200, one past the
    // end, so it is clamped to 199, the largest value.
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int tunnels = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int scrape = argc > 3 ? std::atoi(argv[3]) : 15;
  if (tunnels < 1 || seconds < 1 || scrape < 0) {
    return std::fprintf(stderr, "usage: supervise [tunnels >= 1] [seconds >= 1] [scrape period >= 0]\n"), 2;
  }
  // The service's updater and TLS set-up read the embedded resources, as in the daemon.
  if (auto err = embed::Init()) return std::fprintf(stderr, "resources: %s\n", err.Text().c_str()), 1;
  util::LimitMallocArenas();
  util::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  const testing::TempDir tmp("tunlab-bench");
  const std::filesystem::path& dir = tmp.Path();
  std::filesystem::current_path(dir);

  testing::FakeService fake;
  fake.State(catalogue(tunnels));

  auto cfg = config::LoadConfig((dir / "config.json").string(), false);
  if (!cfg) return std::fprintf(stderr, "config: %s\n", cfg.Err().Text().c_str()), 1;
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= tunnels; ++i) ids.push_back(i);
  (*cfg)->Mutate([&](config::Config& c) {
    c.Token = kKey;
    c.AutoStartTunnels = ids;
    c.WebUiPort = 0;
  });
  log::Settings log_settings;
  log_settings.stdout_echo = false;
  log_settings.file = (dir / "logs").string();
  if (auto err = log::InitLogger(log_settings)) return std::fprintf(stderr, "logger: %s\n", err.Text().c_str()), 1;

  TickTimes ticks;
  service::ServiceOptions o;
  o.config = *cfg;
  api::ApiOptions api_options;
  api_options.endpoints = fake.Endpoints();
  api_options.dialer = net::GetApiDialContextFn(**cfg);
  o.api = std::make_shared<api::API>(api_options);
  o.frpc_path = FAKE_FRPC_PATH;
  o.socket_path = (dir / "control.sock").string();
  o.handle_signals = false;
  o.on_tick = [&](std::chrono::nanoseconds d) { ticks.Add(d); };
  auto svc = std::make_unique<service::Service>(std::move(o));

  const double heap0 = heapInUse();
  const auto started = Clock::now();
  std::jthread runner([&] { (void)svc->Run(); });
  while (running(*svc) < tunnels) {
    if (Clock::now() - started > 300s) {
      std::fprintf(stderr, "only %d of %d tunnels RUNNING after 300 s\n", running(*svc), tunnels);
      svc->Shutdown();
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  const double to_running = std::chrono::duration<double>(Clock::now() - started).count();

  // Let the start-up settle, then sample.
  std::this_thread::sleep_for(5s);
  ticks.record = true;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  long max_rss = 0, max_threads = 0;
  Scraper scraper(svc->Metrics(), scrape);
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    max_rss = std::max(max_rss, statusField("VmRSS:"));
    max_threads = std::max(max_threads, statusField("Threads:"));
  }
  scraper.Stop();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = (cpuSeconds() - cpu0) / wall * 100.0;
  ticks.record = false;
  const int running_at_end = running(*svc);
  // What the tunnels added: supervisors, watched processes, the statistics
  // history (full after 30 s) and the login's own share, spread over them.
  const double heap_per_tunnel = (heapInUse() - heap0) / tunnels;

  std::printf("supervise: %d tunnels, fake frpc with traffic reports every second, %d s sample\n", tunnels, seconds);
  std::printf("  login to all RUNNING   %8.2f s\n", to_running);
  std::printf("  RUNNING at the end     %8d\n", running_at_end);
  std::printf("  resident set (max)     %8.1f MB   (goal < 32 at 1000)\n", static_cast<double>(max_rss) / 1024.0);
  std::printf("  heap per tunnel        %8.2f KiB\n", heap_per_tunnel / 1024.0);
  std::printf("  threads (max)          %8ld      (goal: flat with N)\n", max_threads);
  std::printf("  CPU, share of one core %8.2f %%    (goal < 0.4 at 1000)\n", cpu);
  std::printf("  main loop pass p50     %8.3f ms\n", ticks.Percentile(0.50));
  std::printf("  main loop pass p99     %8.3f ms   (goal < 0.5)\n", ticks.Percentile(0.99));
  std::printf("  main loop pass max     %8.3f ms\n", ticks.Percentile(1.0));
  if (scraper.scrapes > 0) {
    std::printf("  metrics scrapes        %8d      (one per %d s, %.1f KB gzipped)\n", scraper.scrapes, scrape,
                static_cast<double>(scraper.bytes) / 1024);
    std::printf("  CPU per scrape         %8.3f ms\n", scraper.cpu / scraper.scrapes * 1e3);
    std::printf("  CPU the scrapes add    %8.4f %%    (goal < 0.1 at one per 15 s; part of the CPU above)\n",
                scraper.cpu / wall * 100.0);
  }
  std::fflush(stdout);

  const auto stop0 = Clock::now();
  svc->Shutdown();
  runner.join();
  std::printf("  stop with every frpc   %8.2f s\n", std::chrono::duration<double>(Clock::now() - stop0).count());
  svc.reset();
  std::filesystem::current_path("/");
  // A run in which tunnels fell over is no figure of supervision.
  if (running_at_end != tunnels)
    return std::fprintf(stderr, "only %d of %d tunnels RUNNING at the end\n", running_at_end, tunnels), 1;
  return 0;
}
