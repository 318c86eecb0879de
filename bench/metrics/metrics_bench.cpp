// The cost of one scrape: the exposition of N tunnels (default 1000) built
// from the collectors and serialised, then gzipped as Prometheus asks, as
// the listener answers GET /metrics. The same run measures a table of no
// tunnels as the baseline (the event counters and the process metrics).
//
//   build/bench/metrics [tunnels] [scrapes]     (default 1000 and 200)
//
// CPU is this thread's (CLOCK_THREAD_CPUTIME_ID) per scrape: median, p90 and
// max; sizes are of the text before and after gzip.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/listener.h"

namespace {

using namespace tunlab;

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Tunnels as a busy account holds them: ids of the service's range, names of
// a dozen characters, traffic in the gigabytes.
std::vector<metrics::TunnelRow> tunnelRows(int n) {
  std::vector<metrics::TunnelRow> rows;
  for (int i = 0; i < n; ++i) {
    metrics::TunnelRow& r = rows.emplace_back();
    r.id = 184000 + i;
    r.name = "tunnel-" + std::to_string(1000 + i);
    r.type = i % 3 == 0 ? "http" : "tcp";
    r.node = 1 + i % 40;
    r.enabled = true;
    r.state = metrics::kStateRunning;
    r.state_name = "RUNNING";
    r.restarts = static_cast<std::uint64_t>(i % 5);
    r.sent_bytes = 1234567890LL + i * 7919LL;
    r.received_bytes = 9876543210LL + i * 104729LL;
    r.connections = i % 17;
  }
  return rows;
}

struct Figures {
  double p50 = 0, p90 = 0, max = 0;
  std::size_t text = 0, packed = 0;
};

Figures measure(int tunnels, int scrapes) {
  std::vector<metrics::TunnelRow> rows = tunnelRows(tunnels);
  metrics::ServiceView view;
  view.tunnels = [&rows] { return rows; };
  view.logged_in = [] { return true; };
  view.ticking = [] { return true; };
  const metrics::Exposition e(std::move(view));
  metrics::HttpRequest req{boost::beast::http::verb::get, "/metrics", 11};
  req.set(boost::beast::http::field::accept_encoding, "gzip");

  Figures f;
  f.text = e.Text().size();
  std::vector<double> ms;
  for (int i = 0; i < scrapes + 5; ++i) {
    const double t0 = threadCpuMs();
    const metrics::HttpResponse res = metrics::Respond(req, e, "");
    const double took = threadCpuMs() - t0;
    if (i >= 5) ms.push_back(took);  // the first ones warm the allocator
    f.packed = res.body().size();
  }
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p90 = ms[ms.size() * 9 / 10];
  f.max = ms.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int tunnels = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 200;
  if (tunnels < 0 || scrapes < 1) return std::fprintf(stderr, "usage: metrics [tunnels >= 0] [scrapes >= 1]\n"), 2;
  const Figures base = measure(0, scrapes);
  const Figures f = measure(tunnels, scrapes);
  std::printf("metrics: one GET /metrics with gzip, %d scrapes each\n", scrapes);
  std::printf("                          %12s %12s\n", "0 tunnels", (std::to_string(tunnels) + " tunnels").c_str());
  std::printf("  CPU per scrape p50      %9.3f ms %9.3f ms   (goal < 5 ms)\n", base.p50, f.p50);
  std::printf("  CPU per scrape p90      %9.3f ms %9.3f ms\n", base.p90, f.p90);
  std::printf("  CPU per scrape max      %9.3f ms %9.3f ms\n", base.max, f.max);
  std::printf("  text before gzip        %9.1f KB %9.1f KB   (goal < 200 KB)\n", static_cast<double>(base.text) / 1024,
              static_cast<double>(f.text) / 1024);
  std::printf("  gzipped                 %9.1f KB %9.1f KB\n", static_cast<double>(base.packed) / 1024,
              static_cast<double>(f.packed) / 1024);
  std::printf("  at one scrape per 15 s  %9.4f %%  %9.4f %%    of one core (goal < 0.1 %%)\n", base.p50 / 150,
              f.p50 / 150);
  return 0;
}
