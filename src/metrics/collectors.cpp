// The service's families, built from one read of its tables per scrape.
#include "metrics/collectors.h"

#include <string_view>

#include "util/version.h"

namespace tunlab::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Gives a family with its header fields set and no samples. The callers add those, so a family can
// also go out empty, as the tunnel families do when the table has no rows.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// A metric holds a slot for each type, and the serialiser reads the one its family's type names.
// The type passed here must therefore be the family's own; a value put in the other slot would be
// exported as 0.
ClientMetric sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

// A family of exactly one sample, always a gauge.
MetricFamily single(std::string name, std::string help, double value, std::vector<ClientMetric::Label> labels = {}) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  f.metric.push_back(sample(MetricType::Gauge, value, std::move(labels)));
  return f;
}

}  // namespace

// Gathers what CollectEach hands over, in the same order, so both ways of reading give the same
// families.
std::vector<MetricFamily> ServiceCollector::Collect() const {
  std::vector<MetricFamily> out;
  CollectEach([&](MetricFamily&& f) { out.push_back(std::move(f)); });
  return out;
}

void ServiceCollector::CollectEach(const std::function<void(MetricFamily&&)>& take) const {
  take(single("tunlab_build_info", "The running build; always 1", 1,
              {{"version", std::string(util::BuildVersion())}, {"commit", std::string(util::BuildCommit())}}));
  // A callback left unset in the view reads as false and gives 0; calling an empty std::function
  // would throw.
  take(single("tunlab_logged_in", "1 while a user is logged in", view_.logged_in && view_.logged_in() ? 1 : 0));
  take(single("tunlab_up", "1 while the main loop ticks", view_.ticking && view_.ticking() ? 1 : 0));

  // The one read of the table for this scrape. Every tunnel family below is built from this copy,
  // so the values of one tunnel agree with each other even if the table changes meanwhile.
  const std::vector<TunnelRow> rows = view_.tunnels ? view_.tunnels() : std::vector<TunnelRow>();
  using T = const TunnelRow&;
  // Each entry pairs an empty family with the function that reads its value from a row. A row with
  // state 2 gives 1 in the running family and 2 in the state family.
  const std::pair<MetricFamily, double (*)(T)> per[] = {
      {family("tunlab_tunnel_enabled", "1 while the tunnel is switched on", MetricType::Gauge),
       [](T r) { return r.enabled ? 1.0 : 0.0; }},
      {family("tunlab_tunnel_running", "1 while the tunnel is RUNNING", MetricType::Gauge),
       [](T r) { return r.state == kStateRunning ? 1.0 : 0.0; }},
      {family("tunlab_tunnel_state", "The tunnel's state: 0 IDLE, 1 STARTED, 2 RUNNING, 3 STOPPING, 4 CRASHED",
              MetricType::Gauge),
       [](T r) { return static_cast<double>(r.state); }},
      {family("tunlab_tunnel_restarts_total", "Starts of the tunnel's frpc after a crash", MetricType::Counter),
       [](T r) { return static_cast<double>(r.restarts); }},
      {family("tunlab_tunnel_sent_bytes_total", "Bytes sent through the tunnel since it was switched on",
              MetricType::Counter),
       [](T r) { return static_cast<double>(r.sent_bytes); }},
      {family("tunlab_tunnel_received_bytes_total", "Bytes received through the tunnel since it was switched on",
              MetricType::Counter),
       [](T r) { return static_cast<double>(r.received_bytes); }},
      {family("tunlab_tunnel_connections", "Open connections through the tunnel", MetricType::Gauge),
       [](T r) { return static_cast<double>(r.connections); }},
  };
  // The id labels are made once and shared by all the families below; ids[i] belongs to rows[i].
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const TunnelRow& r : rows) ids.push_back(std::to_string(r.id));
  for (const auto& [proto, value] : per) {
    // The table is const, so the samples go into a copy that is then moved out to the taker.
    MetricFamily f = proto;
    f.metric.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      f.metric.push_back(sample(f.type, value(rows[i]), {{"id", ids[i]}, {"name", rows[i].name}}));
    }
    take(std::move(f));
  }
  // Type and node are labels of this family alone, which keeps the other series down to id and
  // name; a query joins them by id. Two tunnels give 7 * 2 samples above and 2 here.
  MetricFamily info = family("tunlab_tunnel_info", "The tunnel's type and node; always 1", MetricType::Gauge);
  info.metric.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TunnelRow& r = rows[i];
    info.metric.push_back(sample(
        MetricType::Gauge, 1, {{"id", ids[i]}, {"name", r.name}, {"type", r.type}, {"node", std::to_string(r.node)}}));
  }
  take(std::move(info));
}

}  // namespace tunlab::metrics
