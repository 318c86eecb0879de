// The load process: clients, switcher, stalled clients and the results.
#include "load.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "grpc_clients.h"
#include "link.h"
#include "webui_clients.h"

namespace tunlab::soak {

namespace {

using namespace std::chrono_literals;

// A stalled client that the daemon dropped comes back this long after it
// first stalled, so the daemon meets one through the whole run.
constexpr auto kStallPeriod = 30s;
// Between two switches; far more than a main-loop pass, so every change is
// broadcast on its own.
constexpr auto kSwitchGap = 1s;
// What is still on its way when the switcher stops.
constexpr auto kDrain = 3s;
constexpr auto kReadyLimit = 60s;
constexpr auto kForever = std::chrono::hours(24);
constexpr std::size_t kSamples = 10;

// Waits `d`; false when `stop` came first.
bool sleep(std::stop_token stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds, so the wait ends by time or by the stop.
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string spread(std::vector<std::uint64_t> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return fmt::format("{}/{}/{}", v.front(), v[v.size() / 2], v.back());
}

std::string summary(std::string_view kind, std::span<HealthyClient* const> clients) {
  std::vector<std::uint64_t> log, tunnels, stats, calls;
  for (HealthyClient* c : clients) {
    const Tally::Counts n = c->Received().Totals();
    log.push_back(n.log);
    tunnels.push_back(n.tunnels);
    stats.push_back(n.stats);
    calls.push_back(n.calls);
  }
  return fmt::format(
      "  {:<8} clients {:>4}, received per client (min/median/max): log {}, tunnels {}, stats {}; "
      "unary calls answered {}",
      kind, clients.size(), spread(log), spread(tunnels), spread(stats), spread(calls));
}

class Load {
 public:
  explicit Load(const LoadOptions& o) : o_(o), stalled_grpc_(o.socket_path) {}
  ~Load() { StopClients(); }

  util::Error Connect();
  bool WaitReady();
  void StartTraffic();
  // Stops the switcher once every switched tunnel is on again; returns how
  // often each tunnel was switched.
  std::map<std::int32_t, int> StopTraffic();
  nlohmann::json Report(const Expected& expected);
  void StopClients();

 private:
  util::Error connectWebUi(int i);
  util::Error connectGrpc(int i);
  util::Error stall();
  void switchTunnels(std::stop_token stop);
  void stallEveryPeriod(std::stop_token stop);

  const LoadOptions o_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::jthread> io_;
  std::vector<std::shared_ptr<WebUiClient>> webui_;
  std::vector<std::unique_ptr<GrpcClient>> grpc_;
  std::vector<HealthyClient*> all_;  // Web UI clients first
  StalledWebUiClient stalled_webui_;
  StalledGrpcClient stalled_grpc_;
  Tally load_errors_{"load", {}};
  int stalls_ = 0;
  std::map<std::int32_t, int> flips_;
  std::jthread switcher_, staller_;
  bool stopped_ = false;
};

util::Error Load::Connect() {
  for (int i = 0; i < 2; ++i) io_.emplace_back([this] { ioc_.run(); });
  for (int i = 0; i < o_.webui_clients; ++i) {
    if (util::Error err = connectWebUi(i)) return err;
  }
  for (int i = 0; i < o_.grpc_clients; ++i) {
    if (util::Error err = connectGrpc(i)) return err;
  }
  return stall();
}

util::Error Load::connectWebUi(int i) {
  auto c = std::make_shared<WebUiClient>(ioc_, fmt::format("webui-{}", i), o_.plan);
  if (util::Error err = c->Connect(o_.webui_port, o_.webui_password)) return err;
  c->Start();
  all_.push_back(c.get());
  webui_.push_back(std::move(c));
  return {};
}

util::Error Load::connectGrpc(int i) {
  auto c = std::make_unique<GrpcClient>(o_.socket_path, fmt::format("grpc-{}", i), o_.plan);
  if (util::Error err = c->Connect()) return err;
  c->Start();
  all_.push_back(c.get());
  grpc_.push_back(std::move(c));
  return {};
}

util::Error Load::stall() {
  ++stalls_;
  if (util::Error err = stalled_webui_.Open(o_.webui_port, o_.webui_password)) return err;
  return stalled_grpc_.Open();
}

bool Load::WaitReady() {
  const auto deadline = Clock::now() + kReadyLimit;
  while (!std::all_of(all_.begin(), all_.end(), [](HealthyClient* c) { return c->Received().Ready(); })) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void Load::StartTraffic() {
  switcher_ = std::jthread([this](std::stop_token stop) { switchTunnels(stop); });
  staller_ = std::jthread([this](std::stop_token stop) { stallEveryPeriod(stop); });
}

std::map<std::int32_t, int> Load::StopTraffic() {
  staller_.request_stop();
  stalled_webui_.Abort();
  staller_ = {};
  switcher_ = {};
  return flips_;
}

// Switch n turns tunnel first + (n / 2) % count off (n even) or on again
// (n odd), through client n % clients: both transports take turns.
void Load::switchTunnels(std::stop_token stop) {
  std::map<std::int32_t, bool> enabled;
  for (std::size_t n = 0;; ++n) {
    const std::int32_t id =
        o_.plan.first + static_cast<std::int32_t>((n / 2) % static_cast<std::size_t>(o_.plan.count));
    const bool on = n % 2 == 1;
    HealthyClient& client = *all_[n % all_.size()];
    if (const std::string err = client.SwitchTunnel(id, on); !err.empty()) {
      client.Received().Error("UpdateTunnel: " + err);
    } else if (auto [it, first] = enabled.try_emplace(id, true); it->second != on) {
      it->second = on;
      ++flips_[id];
    }
    // Stop only with the tunnel back on.
    if (!sleep(stop, kSwitchGap) && on) return;
  }
}

// An Open that the end cuts short counts only when it had waited long: the
// daemon did not even let a new client in.
void Load::stallEveryPeriod(std::stop_token stop) {
  while (sleep(stop, kStallPeriod)) {
    const auto began = Clock::now();
    util::Error err = stall();
    if (err && (!stop.stop_requested() || Clock::now() - began > kCallLimit)) {
      load_errors_.Error("stalled client: " + err.Text());
    }
  }
}

nlohmann::json Load::Report(const Expected& expected) {
  const auto web = std::span(all_).first(webui_.size());
  const auto rpc = std::span(all_).subspan(webui_.size());
  std::vector<std::string> lines = {summary("Web UI", web), summary("gRPC", rpc)};
  int switches = 0;
  for (const auto& [id, n] : expected.flips) switches += n;
  lines.push_back(fmt::format("  switches of {} tunnels {:>6}, stalled clients opened {} times", expected.flips.size(),
                              switches, stalls_));
  std::vector<std::string> missed, errors = load_errors_.ErrorSamples();
  std::uint64_t error_count = load_errors_.Totals().errors;
  for (HealthyClient* c : all_) {
    for (std::string& m : c->Received().Misses(expected)) missed.push_back(std::move(m));
    for (std::string& e : c->Received().ErrorSamples()) errors.push_back(std::move(e));
    error_count += c->Received().Totals().errors;
  }
  lines.push_back(fmt::format("  missed by healthy clients  {}", missed.size()));
  for (std::size_t i = 0; i < std::min(kSamples, missed.size()); ++i) lines.push_back("    " + missed[i]);
  lines.push_back(fmt::format("  errors                     {}", error_count));
  for (std::size_t i = 0; i < std::min(kSamples, errors.size()); ++i) lines.push_back("    " + errors[i]);
  return {{"lines", lines}, {"missed", missed.size()}, {"errors", error_count}};
}

void Load::StopClients() {
  if (stopped_) return;
  stopped_ = true;
  StopTraffic();
  for (HealthyClient* c : all_) c->Stop();
  stalled_webui_.Close();
  stalled_grpc_.Close();
  work_.reset();
  // Handlers still queued for the closed sockets are dropped with the context.
  ioc_.stop();
  io_.clear();
}

}  // namespace

int RunLoad(const LoadOptions& options, int commands, int results) {
  if (ReadLine(commands, kForever) != "start") return 1;
  Load load(options);
  if (util::Error err = load.Connect()) return WriteLine(results, "failed to connect: " + err.Text()), 1;
  if (!load.WaitReady()) return WriteLine(results, "failed: some client got nothing on a stream"), 1;
  WriteLine(results, "ready");
  load.StartTraffic();
  const std::optional<std::string> finish = ReadLine(commands, kForever);
  Expected expected;
  expected.finished = Clock::now();
  if (!finish || std::sscanf(finish->c_str(), "finish %d", &expected.markers) != 1) return 1;
  expected.flips = load.StopTraffic();
  std::this_thread::sleep_for(kDrain);
  const bool written = WriteLine(results, load.Report(expected).dump());
  load.StopClients();
  return written ? 0 : 1;
}

}  // namespace tunlab::soak
