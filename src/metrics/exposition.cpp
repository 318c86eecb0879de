// Serialising the collectors, and the readiness verdict.
#include "metrics/exposition.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>

#include "metrics/counters.h"

namespace tunlab::metrics {

namespace {

// An output buffer that appends to a string.
class AppendBuf final : public std::streambuf {
 public:
  explicit AppendBuf(std::string& out) : out_(out) {}

 protected:
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) out_.push_back(static_cast<char>(ch));
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::string& out_;
};

// One deflate state per thread, reset for each text: its buffers (a quarter
// of a megabyte) are not allocated and touched afresh at every scrape.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    ok = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

}  // namespace

Exposition::Exposition(ServiceView view)
    : service_(std::make_shared<ServiceCollector>(std::move(view))), process_(std::make_shared<ProcessCollector>()) {}

std::string Exposition::Text() const {
  std::string text;
  // The last scrape's size is the next one's guess: the text grows in place
  // instead of being copied as a string stream doubles its buffer.
  text.reserve(last_size_.load(std::memory_order_relaxed) * 9 / 8 + 4096);
  AppendBuf buf(text);
  std::ostream out(&buf);
  const prometheus::TextSerializer serializer;
  std::vector<prometheus::MetricFamily> one(1);
  service_->CollectEach([&](prometheus::MetricFamily&& f) {
    one.front() = std::move(f);
    serializer.Serialize(out, one);
  });
  for (const prometheus::Collectable* source : {static_cast<const prometheus::Collectable*>(&EventRegistry()),
                                                static_cast<const prometheus::Collectable*>(process_.get())}) {
    serializer.Serialize(out, source->Collect());
  }
  last_size_.store(text.size(), std::memory_order_relaxed);
  return text;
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
  thread_local Deflater d;
  if (!d.ok || deflateReset(&d.z) != Z_OK) return {};
  z_stream& z = d.z;
  // The text compresses to a tenth or so; the buffer grows if it does not.
  std::string out(text.size() / 4 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = deflate(&z, Z_FINISH);
  }
  out.resize(z.total_out);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace tunlab::metrics
