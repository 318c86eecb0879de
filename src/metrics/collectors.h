// Metrics read from the daemon's tables at scrape time: the build, the login
// and the main loop, every tunnel of the table, and the process from /proc.
// Nothing is kept between scrapes, so a tunnel that leaves the table leaves
// no series behind, and each tunnel gives one series per tunnel metric.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tunlab::metrics {

// One tunnel as the table holds it.
struct TunnelRow {
  std::int32_t id = 0;
  std::string name;
  std::string type;
  std::int32_t node = 0;
  bool enabled = false;
  int state = 0;  // the tunnel state enum; 2 is RUNNING
  std::string state_name;
  std::uint64_t restarts = 0;
  std::int64_t sent_bytes = 0;
  std::int64_t received_bytes = 0;
  std::int32_t connections = 0;
};

inline constexpr int kStateRunning = 2;

// What the collectors read; each function is called once per scrape.
struct ServiceView {
  std::function<std::vector<TunnelRow>()> tunnels;
  std::function<bool()> logged_in;
  // Whether the main loop has passed within the health limit.
  std::function<bool()> ticking;
};

// tunlab_build_info, tunlab_logged_in, tunlab_up and the tunnel families.
class ServiceCollector final : public prometheus::Collectable {
 public:
  explicit ServiceCollector(ServiceView view) : view_(std::move(view)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;
  // The same families handed over one by one, so that a serialiser holds
  // one tunnel family at a time rather than all of them.
  void CollectEach(const std::function<void(prometheus::MetricFamily&&)>& take) const;
  const ServiceView& View() const { return view_; }

 private:
  ServiceView view_;
};

// The standard process metrics of this process.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace tunlab::metrics
