// Building and stopping the daemon under soak.
#include "daemon.h"

#include <fmt/format.h>

#include <algorithm>

#include "embed/resources.h"
#include "log/logger.h"
#include "net/dialer.h"
#include "tally.h"
#include "testing/fake_service.h"

namespace tunlab::soak {

namespace {

const std::string kKey = "soak-access-key-0123456789";

// The stand-in's state: one user owning `n` tcp tunnels whose frpc reports
// a successful start and then traffic.
nlohmann::json catalogue(int n) {
  nlohmann::json state = {{"users", {{kKey, {{"id", 1}, {"name", "soak"}}}}},
                          {"tunnels", nlohmann::json::array()},
                          {"configs", nlohmann::json::object()}};
  // Ids start at 1 and must cover the same range as the auto-start list in startService. Tunnel 3,
  // for instance, is named soak-3 and has local port 20003.
  for (int id = 1; id <= n; ++id) {
    state["tunnels"].push_back({{"id", id},
                                {"node", 1},
                                {"name", fmt::format("soak-{}", id)},
                                {"type", "tcp"},
                                {"local_ip", "127.0.0.1"},
                                {"local_port", 20000 + id},
                                {"owner", kKey}});
    state["configs"][std::to_string(id)] = "#fake: report start\n#fake: traffic\n";
  }
  return state;
}

// Picks the element at index share * size, rounded down: with 10 values, 0.50 gives index 5, the
// sixth smallest. The clamp to size - 1 keeps a share of 1 inside the vector. The input must
// already be sorted.
double at(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
}

}  // namespace

Daemon::Daemon(DaemonOptions options) : o_(std::move(options)) {}

Daemon::~Daemon() { Stop(std::chrono::seconds(15)); }

util::Error Daemon::Start() {
  if (util::Error err = embed::Init()) return err;
  try {
    fake_ = std::make_unique<testing::FakeService>();
    fake_->State(catalogue(o_.tunnels));
  } catch (const std::exception& e) {
    return util::Error::New(fmt::format("fake service: {}", e.what()));
  }
  return startService();
}

util::Error Daemon::startService() {
  auto cfg = config::LoadConfig((o_.dir / "config.json").string(), false);
  if (!cfg) return cfg.Err();
  std::vector<std::int64_t> ids(static_cast<std::size_t>(o_.tunnels));
  for (int i = 0; i < o_.tunnels; ++i) ids[static_cast<std::size_t>(i)] = i + 1;
  (*cfg)->Mutate([&](config::Config& c) {
    c.Token = kKey;
    c.AutoStartTunnels = ids;
    c.WebUiPort = o_.webui_port;
    c.WebUiPass = o_.webui_password;
  });
  log::Settings log_settings;
  log_settings.stdout_echo = false;
  log_settings.file = (o_.dir / "soak.log").string();
  // Set up before the service is created, so that its records go to the soak log from the start.
  if (util::Error err = log::InitLogger(log_settings)) return err;

  service::ServiceOptions so;
  so.config = *cfg;
  api::ApiOptions api;
  api.endpoints = fake_->Endpoints();
  api.dialer = net::GetApiDialContextFn(**cfg);
  so.api = std::make_shared<api::API>(api);
  so.frpc_path = FAKE_FRPC_PATH;
  so.socket_path = o_.socket_path;
  so.handle_signals = false;
  so.on_tick = [this](std::chrono::nanoseconds d) {
    // The flag is atomic and read before locking, so passes outside the recorded span take no lock
    // and leave no sample.
    if (!recording_) return;
    std::lock_guard lk(mu_);
    passes_ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  };
  svc_ = std::make_unique<service::Service>(std::move(so));
  runner_ = std::jthread([this] {
    if (util::Error err = svc_->Run()) std::fprintf(stderr, "service: %s\n", err.Text().c_str());
    // Set whether Run succeeded or failed, and under the mutex, so that Stop cannot miss the
    // change between its check and its wait.
    std::lock_guard lk(mu_);
    ended_ = true;
    ended_cv_.notify_all();
  });
  return {};
}

// Each comparison adds 0 or 1. Needs a live service, so call it only after a successful Start and
// before Stop.
int Daemon::Running() {
  int n = 0;
  svc_->Tunnels().ForEach(
      [&](std::int32_t, service::Tunnel& t) { n += t.Message().state() == ::Tunnel_State_RUNNING; });
  return n;
}

void Daemon::Marker(int n) { log::LoggerSourced("Soak").Info(fmt::format("{}{}", kMarkerPrefix, n)); }

PassTimes Daemon::Passes() {
  std::lock_guard lk(mu_);
  // Sorts a copy, which leaves the samples in the order they were recorded.
  std::vector<double> sorted = passes_ms_;
  std::sort(sorted.begin(), sorted.end());
  return {at(sorted, 0.50), at(sorted, 0.99), sorted.empty() ? 0 : sorted.back()};
}

// A second call, or one after a failed Start, finds no service and returns true at once. On a
// timeout the service and its thread are kept, since the thread is still inside Run.
bool Daemon::Stop(std::chrono::seconds limit) {
  fake_.reset();
  if (!svc_) return true;
  svc_->Shutdown();
  {
    std::unique_lock lk(mu_);
    if (!ended_cv_.wait_for(lk, limit, [&] { return ended_; })) return false;
  }
  // The join comes before the reset because the thread works on the service object until it ends.
  runner_.join();
  svc_.reset();
  return true;
}

}  // namespace tunlab::soak
