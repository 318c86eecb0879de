// The daemon under soak, in this process: the Service with its gRPC socket
// and Web UI, logged in to the local stand-in of the tunnel service, whose
// tunnels all run tools/fake-frpc reporting start and then traffic every
// second. It records how long each main-loop pass takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "util/error.h"

namespace tunlab::testing {
class FakeService;
}

namespace tunlab::soak {

struct DaemonOptions {
  int tunnels = 200;
  std::filesystem::path dir;  // working directory: configuration, log file
  std::string socket_path;
  int webui_port = 0;
  std::string webui_password;
};

struct PassTimes {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the stand-in and the service, with every tunnel enabled.
  util::Error Start();
  int Running();
  // Writes one marker line into the daemon's log; may wait while the
  // logger's queue is full.
  static void Marker(int n);

  void RecordPasses(bool on) { recording_ = on; }
  PassTimes Passes();

  // Ends the stand-in, then the service. False when the service has not
  // stopped within `limit` (its own watchdog ends the process soon after).
  bool Stop(std::chrono::seconds limit);

 private:
  util::Error startService();

  const DaemonOptions o_;
  std::unique_ptr<testing::FakeService> fake_;
  std::unique_ptr<service::Service> svc_;
  std::jthread runner_;

  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::atomic<bool> recording_{false};
  std::vector<double> passes_ms_;
};

}  // namespace tunlab::soak
