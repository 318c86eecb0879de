// The event families, created once with every series whose labels are known
// in advance, so that a dashboard sees zeros rather than gaps.
#include "metrics/counters.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <string>

namespace tunlab::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// Indexed by the Transport enum's value, so the order here must follow the enum: kWebUi is 1 and
// gives "webui".
constexpr std::array<const char*, 3> kTransports = {"grpc", "webui", "remote"};
// In the order of ApiResult; CountApiRequest indexes it with the enum's value.
constexpr std::array<const char*, 3> kApiResults = {"ok", "blocked", "error"};
// In the order of the log's levels, from 0 to 4. The size of this array is also the bound
// CountLogRecord checks against.
constexpr std::array<const char*, 5> kLevels = {"debug", "info", "warn", "error", "fatal"};
// In the order of DownloadResult.
constexpr std::array<const char*, 3> kDownloadResults = {"ok", "failed", "canceled"};
// Matched by text, not by position, so the order is free.
constexpr std::array<std::string_view, 5> kResolverKinds = {"system", "udp", "tcp", "tcp-tls", "doh"};
constexpr std::array<std::string_view, 3> kDnsResults = {"ok", "unusable", "error"};

// Members are initialised in the order they are declared, and each family registers with the
// registry as it is built. The registry owns the families and they own their series, so the
// references and pointers kept here stay good as long as this object lives.
struct Events {
  // Stays the first member: every initialiser below uses it.
  prometheus::Registry registry;
  Family<Counter>& api_requests = BuildCounter()
                                      .Name("tunlab_api_requests_total")
                                      .Help("API requests by endpoint (1-based) and result")
                                      .Register(registry);
  // The boundaries are upper limits in seconds. A request of 0.3 s lands in the 0.5 bucket, and
  // one above 30 s in the implicit +Inf bucket.
  prometheus::Histogram& api_duration =
      BuildHistogram()
          .Name("tunlab_api_request_duration_seconds")
          .Help("Time an API request took, answered or not")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  // A family without labels has a single series; adding it here exports it as 0 before the first
  // event.
  Counter& api_fallbacks = BuildCounter()
                               .Name("tunlab_api_fallbacks_total")
                               .Help("Moves to the next API endpoint after failures")
                               .Register(registry)
                               .Add({});
  Family<Counter>& dns = BuildCounter()
                             .Name("tunlab_dns_lookups_total")
                             .Help("Answers of DNS upstreams by resolver kind and result")
                             .Register(registry);
  Family<Gauge>& clients =
      BuildGauge()
          .Name("tunlab_control_clients")
          .Help(
              "Control clients by transport: open Web UI and remote-management connections, gRPC clients "
              "following a stream")
          .Register(registry);
  Family<Counter>& slow = BuildCounter()
                              .Name("tunlab_slow_clients_dropped_total")
                              .Help("Control clients dropped because they stopped taking data")
                              .Register(registry);
  Family<Counter>& logs =
      BuildCounter().Name("tunlab_log_records_total").Help("Log records by level").Register(registry);
  Family<Counter>& downloads =
      BuildCounter().Name("tunlab_update_downloads_total").Help("Update downloads by result").Register(registry);

  // The series of fixed labels, looked up once by the constructor. Counting an event is then an
  // array access and an increment, with no label map to build and no search in the family.
  std::array<Gauge*, kTransports.size()> client_gauges{};
  std::array<Counter*, kTransports.size()> slow_counters{};
  std::array<Counter*, kLevels.size()> level_counters{};
  std::array<Counter*, kDownloadResults.size()> download_counters{};

  // Runs after all the member initialisers, so the families exist and the null pointers of the
  // arrays are filled before events() hands the object out.
  Events() {
    for (std::size_t i = 0; i < kTransports.size(); ++i) {
      client_gauges[i] = &clients.Add({{"transport", kTransports[i]}});
      slow_counters[i] = &slow.Add({{"transport", kTransports[i]}});
    }
    for (std::size_t i = 0; i < kLevels.size(); ++i) level_counters[i] = &logs.Add({{"level", kLevels[i]}});
    for (std::size_t i = 0; i < kDownloadResults.size(); ++i) {
      download_counters[i] = &downloads.Add({{"result", kDownloadResults[i]}});
    }
  }
};

// Built on the first call, from whichever thread makes it; the language makes concurrent first
// callers wait until it is complete.
Events& events() {
  static Events e;
  return e;
}

// The kind is the text before the first space, or the whole text when there is none, and must
// match exactly: "tcp-tls x" gives "tcp-tls", not "tcp". The view returned points to a constant,
// not into the caller's text.
std::string_view resolverKind(std::string_view description) {
  const std::string_view kind = description.substr(0, description.find(' '));
  for (std::string_view k : kResolverKinds) {
    if (k == kind) return k;
  }
  return "other";
}

// A result outside the known ones is counted as "error", so a new text from a caller cannot open a
// new series.
std::string_view dnsResult(std::string_view result) {
  for (std::string_view r : kDnsResults) {
    if (r == result) return r;
  }
  return "error";
}

}  // namespace

prometheus::Registry& EventRegistry() { return events().registry; }

// Add returns the series already there for the same labels and creates it only the first time.
// Index 0 with kBlocked counts on endpoint "1", result "blocked".
void CountApiRequest(std::size_t index, ApiResult result, std::chrono::nanoseconds took) {
  Events& e = events();
  e.api_requests
      .Add({{"endpoint", std::to_string(index + 1)}, {"result", kApiResults[static_cast<std::size_t>(result)]}})
      .Increment();
  // Every attempt is timed, whatever its result. The conversion keeps fractions: 250 ms is
  // observed as 0.25.
  e.api_duration.Observe(std::chrono::duration<double>(took).count());
}

void CountApiFallback() { events().api_fallbacks.Increment(); }

// With five kinds plus "other" and three results, there are at most 18 series.
void CountDnsLookup(std::string_view resolver, std::string_view result) {
  events()
      .dns.Add({{"resolver", std::string(resolverKind(resolver))}, {"result", std::string(dnsResult(result))}})
      .Increment();
}

void CountSlowClientDropped(Transport transport) {
  events().slow_counters[static_cast<std::size_t>(transport)]->Increment();
}

// The level comes as a plain int, so it is checked before it is used as an index; a level out of
// range is not counted.
void CountLogRecord(int level) {
  if (level < 0 || level >= static_cast<int>(kLevels.size())) return;
  events().level_counters[static_cast<std::size_t>(level)]->Increment();
}

void CountUpdateDownload(DownloadResult result) {
  events().download_counters[static_cast<std::size_t>(result)]->Increment();
}

// The gauge is bound once here, so the destructor takes back its 1 from the same transport's
// series.
ControlClient::ControlClient(Transport transport)
    : gauge_(*events().client_gauges[static_cast<std::size_t>(transport)]) {
  gauge_.Increment();
}

ControlClient::~ControlClient() { gauge_.Decrement(); }

}  // namespace tunlab::metrics
