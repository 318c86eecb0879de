// The metrics text and the health and readiness verdicts, the same for
// every way they are served (the metrics listener, the status service).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/collectors.h"

namespace tunlab::metrics {

// The text exposition format, version 0.0.4.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// At most this many tunnels are named in a readiness answer.
inline constexpr std::size_t kReadinessNames = 10;

struct Readiness {
  bool ready = false;
  std::string body;  // a short JSON object saying what is not ready
};

class Exposition {
 public:
  explicit Exposition(ServiceView view);

  // Every family: the service's, the event counters and the process's.
  std::string Text() const;
  // Whether the main loop has passed within the health limit.
  bool Healthy() const;
  // Ready when a user is logged in and every enabled tunnel is RUNNING.
  Readiness Ready() const;

 private:
  std::shared_ptr<ServiceCollector> service_;
  std::shared_ptr<ProcessCollector> process_;
  mutable std::atomic<std::size_t> last_size_{0};
};

// `text` in the gzip format, for clients that accept it.
std::string Gzip(std::string_view text);

}  // namespace tunlab::metrics
