// Soak: the daemon (in this process) with 200 supervised tunnels, its gRPC
// socket and its Web UI, under 100 Web UI and 20 gRPC clients (in a second
// process) that stream the log, the tunnels and the statistics, make unary
// calls and switch tunnels off and on, next to one client of each kind that
// opens the same streams and never reads them.
//
//   build/bench/soak [--seconds 600] [--warmup 10] [--tunnels 200]
//                    [--webui-clients 100] [--grpc-clients 20]
//
// Prints this process's resident set, threads and open descriptors after the
// warm-up and at the end, the main loop's pass times, what the healthy
// clients received and the errors they met. Exits 1 when the resident set
// grew by more than 10 %, threads or descriptors grew beyond a small slack,
// a healthy client missed a message or met an error. Missed means: a marker
// line that the daemon logged every second did not reach a StreamLog
// client; a switch of a tunnel was not seen as a change of `enabled` by a
// StreamTunnels client; a StreamStats client heard nothing for 5 s.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "daemon.h"
#include "figures.h"
#include "link.h"
#include "load.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "util/helpers.h"

namespace {

using namespace tunlab;
using namespace tunlab::soak;
using namespace std::chrono_literals;

// The switcher works on the last tunnels of the catalogue.
constexpr int kSwitchedTunnels = 20;
constexpr auto kSampleSpan = 3s;
constexpr auto kDrain = 3s;
constexpr double kRssGrowth = 0.10;
// Between the two samples: the stalled clients' six stream calls, each on a
// thread of its own, may be held at one and already dropped at the other;
// gRPC's server and the Mux calls keep or retire an idle thread or two by
// their own timers.
constexpr long kThreadSlack = 10;
// The stalled Web UI client's socket may be open at one sample and not the
// other; the tunnel being switched may be between two frpc processes (three
// pipes); the API client may hold a connection or two to the stand-in.
constexpr long kFdSlack = 8;

struct Options {
  int seconds = 600;
  int warmup = 10;
  int tunnels = 200;
  int webui_clients = 100;
  int grpc_clients = 20;
};

// Writes a marker line every second until stopped.
class Markers {
 public:
  Markers() : thread_([this](std::stop_token stop) { run(stop); }) {}

  int Written() const { return written_; }
  // False when the writer is still waiting on the daemon's logger after `limit`.
  bool Stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    thread_.request_stop();
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return done_; })) return false;
    lk.unlock();
    thread_.join();
    return true;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lk(mu_);
    for (int n = 1; !stop.stop_requested(); ++n) {
      lk.unlock();
      Daemon::Marker(n);
      written_ = n;
      lk.lock();
      cv_.wait_for(lk, stop, 1s, [] { return false; });
    }
    done_ = true;
    cv_.notify_all();
  }

  std::atomic<int> written_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::jthread thread_;
};

// The load process, seen from here.
struct LoadProcess {
  pid_t pid = -1;
  int commands = -1;
  int results = -1;

  // Collects it; kills it when it has not ended within 15 s.
  void Reap() {
    if (pid <= 0) return;
    for (int i = 0; i < 150 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

LoadProcess forkLoad(const LoadOptions& load) {
  int to_load[2], from_load[2];
  if (::pipe(to_load) != 0 || ::pipe(from_load) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(to_load[1]);
    ::close(from_load[0]);
    const int rc = RunLoad(load, to_load[0], from_load[1]);
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  ::close(to_load[0]);
  ::close(from_load[1]);
  return {pid, to_load[1], from_load[0]};
}

void printFigures(const Figures& a, const Figures& b) {
  fmt::print("                           after warm-up   at the end\n");
  fmt::print("  resident set (MB)     {:12.1f} {:12.1f}   (at most +{:.0f} %)\n", a.rss_kb / 1024.0, b.rss_kb / 1024.0,
             kRssGrowth * 100);
  fmt::print("  threads               {:12} {:12}   (at most +{})\n", a.threads, b.threads, kThreadSlack);
  fmt::print("  open descriptors      {:12} {:12}   (at most +{})\n", a.fds, b.fds, kFdSlack);
}

std::vector<std::string> judge(const Figures& a, const Figures& b, const nlohmann::json& results) {
  std::vector<std::string> failures;
  if (b.rss_kb > a.rss_kb * (1 + kRssGrowth)) failures.push_back("the resident set grew");
  if (b.threads > a.threads + kThreadSlack) failures.push_back("threads grew");
  if (b.fds > a.fds + kFdSlack) failures.push_back("open descriptors grew");
  if (!results.is_object()) {
    failures.push_back("the load process gave no results");
  } else {
    if (results.value("missed", 1) > 0) failures.push_back("healthy clients missed messages");
    if (results.value("errors", 1) > 0) failures.push_back("healthy clients met errors");
  }
  return failures;
}

// What one run is made of.
struct Run {
  const Options& o;
  const std::filesystem::path& dir;
  Daemon& daemon;
  LoadProcess& load;
};

void removeDir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(dir, ignored);
}

// Ends the load process, the marker writer and the daemon; a daemon that
// does not stop (before its own watchdog would end the process) ends it here.
int finish(int status, Run& run, Markers* markers) {
  std::fflush(stdout);
  ::close(run.load.commands);
  run.load.Reap();
  const auto stop0 = Clock::now();
  if ((markers && !markers->Stop(5s)) || !run.daemon.Stop(8s)) {
    std::fputs("soak: the daemon did not stop\n", stderr);
    removeDir(run.dir);
    std::_Exit(1);
  }
  fmt::print("  stop                  {:12.2f} s\n", std::chrono::duration<double>(Clock::now() - stop0).count());
  return status;
}

int runSoak(Run& run) {
  const Options& o = run.o;
  Daemon& daemon = run.daemon;
  LoadProcess& load = run.load;
  if (util::Error err = daemon.Start()) {
    fmt::print(stderr, "soak: {}\n", err.Text());
    return finish(1, run, nullptr);
  }
  const auto started = Clock::now();
  while (daemon.Running() < o.tunnels) {
    if (Clock::now() - started > 300s) {
      fmt::print(stderr, "soak: only {} of {} tunnels RUNNING after 300 s\n", daemon.Running(), o.tunnels);
      return finish(1, run, nullptr);
    }
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("soak: {} tunnels, {} Web UI and {} gRPC clients, one stalled client of each kind, {} s ({} s warm-up)\n",
             o.tunnels, o.webui_clients, o.grpc_clients, o.seconds, o.warmup);
  fmt::print("  login to all RUNNING  {:12.2f} s\n", std::chrono::duration<double>(Clock::now() - started).count());
  WriteLine(load.commands, "start");
  if (const auto ready = ReadLine(load.results, 120s); ready != "ready") {
    fmt::print(stderr, "soak: load: {}\n", ready.value_or("no answer"));
    return finish(1, run, nullptr);
  }

  daemon.RecordPasses(true);
  Markers markers;
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::seconds(o.warmup));
  const Figures first = SampleFigures(kSampleSpan);
  std::this_thread::sleep_until(t0 + std::chrono::seconds(o.seconds) - kSampleSpan);
  const Figures last = SampleFigures(kSampleSpan);
  daemon.RecordPasses(false);
  const bool markers_ended = markers.Stop(kDrain);
  std::this_thread::sleep_for(kDrain);
  WriteLine(load.commands, fmt::format("finish {}", markers.Written()));
  const auto line = ReadLine(load.results, 120s);
  const nlohmann::json results = nlohmann::json::parse(line.value_or(""), nullptr, false);

  printFigures(first, last);
  const PassTimes passes = daemon.Passes();
  fmt::print("  main loop pass p50/p99/max  {:.3f} / {:.3f} / {:.3f} ms\n", passes.p50_ms, passes.p99_ms,
             passes.max_ms);
  fmt::print("  marker lines logged   {:12}{}\n", markers.Written(),
             markers_ended ? "" : "   (the logger stopped taking them)");
  if (results.is_object()) {
    for (const auto& l : results["lines"]) fmt::print("{}\n", l.get<std::string>());
  } else {
    fmt::print("  load: {}\n", line.value_or("no results"));
  }
  std::vector<std::string> failures = judge(first, last, results);
  if (!markers_ended) failures.push_back("the daemon's logger stalled");
  fmt::print("verdict: {}\n", failures.empty() ? "OK" : "FAILED: " + fmt::format("{}", fmt::join(failures, "; ")));
  return finish(failures.empty() ? 0 : 1, run, &markers);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Soak of the daemon with streaming, calling and stalled clients"};
  app.add_option("--seconds", o.seconds, "duration of the load, warm-up included")->check(CLI::Range(20, 86400));
  app.add_option("--warmup", o.warmup, "seconds before the first sample")->check(CLI::Range(1, 3600));
  app.add_option("--tunnels", o.tunnels, "supervised tunnels")->check(CLI::Range(kSwitchedTunnels, 5000));
  app.add_option("--webui-clients", o.webui_clients, "healthy Web UI clients")->check(CLI::Range(1, 1000));
  app.add_option("--grpc-clients", o.grpc_clients, "healthy gRPC clients")->check(CLI::Range(1, 1000));
  CLI11_PARSE(app, argc, argv);
  if (o.seconds < o.warmup + 10) return std::fprintf(stderr, "--seconds must exceed --warmup by 10\n"), 2;

  util::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/tunlab-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  DaemonOptions d{o.tunnels, dir, (dir / "control.sock").string(), testing::FreePort(), "soak-webui-password"};
  LoadOptions l{d.socket_path,   d.webui_port,   d.webui_password,
                o.webui_clients, o.grpc_clients, SwitchPlan{o.tunnels - kSwitchedTunnels + 1, kSwitchedTunnels}};
  // Before any thread exists in this process.
  LoadProcess load = forkLoad(l);
  if (load.pid <= 0) return std::fprintf(stderr, "soak: cannot start the load process\n"), 1;
  std::filesystem::current_path(dir);
  Daemon daemon(d);
  Run run{o, dir, daemon, load};
  const int status = runSoak(run);
  removeDir(dir);
  return status;
}
