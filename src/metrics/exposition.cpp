// Serialising the collectors, and the readiness verdict.
#include "metrics/exposition.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "metrics/counters.h"

namespace tunlab::metrics {

Exposition::Exposition(ServiceView view)
    : service_(std::make_shared<ServiceCollector>(std::move(view))), process_(std::make_shared<ProcessCollector>()) {}

std::string Exposition::Text() const {
  std::vector<prometheus::MetricFamily> families = service_->Collect();
  for (auto* source : {static_cast<const prometheus::Collectable*>(&EventRegistry()),
                       static_cast<const prometheus::Collectable*>(process_.get())}) {
    std::vector<prometheus::MetricFamily> more = source->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

bool Exposition::Healthy() const {
  const ServiceView& v = service_->View();
  return v.ticking && v.ticking();
}

Readiness Exposition::Ready() const {
  const ServiceView& v = service_->View();
  const bool logged_in = v.logged_in && v.logged_in();
  nlohmann::ordered_json not_running = nlohmann::ordered_json::array();
  std::size_t total = 0;
  if (v.tunnels) {
    for (const TunnelRow& r : v.tunnels()) {
      if (!r.enabled || r.state == kStateRunning) continue;
      if (++total <= kReadinessNames) not_running.push_back({{"id", r.id}, {"name", r.name}, {"state", r.state_name}});
    }
  }
  Readiness out;
  out.ready = logged_in && total == 0;
  nlohmann::ordered_json body = {{"ready", out.ready}};
  if (!out.ready) {
    body["logged_in"] = logged_in;
    body["not_running"] = std::move(not_running);
    body["not_running_total"] = total;
  }
  // Tunnel names are the service's and may hold any text: invalid UTF-8 is
  // replaced rather than refused.
  out.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return out;
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace tunlab::metrics
