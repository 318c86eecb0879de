// The daemon's event counters: process-wide, each incremented at the one
// place where its event happens, and read out with the rest of the metrics.
// Every label value is one of a fixed set or an index into the daemon's own
// tables, so the number of series stays bounded whatever the peers send.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace prometheus {
class Registry;
class Gauge;
}  // namespace prometheus

namespace tunlab::metrics {

// The registry the counters below live in.
prometheus::Registry& EventRegistry();

// The control transports, as their label values "grpc", "webui", "remote".
enum class Transport { kGrpc, kWebUi, kRemote };

// How one attempt on an API endpoint ended: a response, a block page in
// place of one, or no response at all.
enum class ApiResult { kOk, kBlocked, kError };

// One API attempt on the endpoint at `index` (counted from 0 in the
// endpoint list; the label counts from 1, as api_force_endpoint does).
void CountApiRequest(std::size_t index, ApiResult result, std::chrono::nanoseconds took);
// One move to the next endpoint after failures.
void CountApiFallback();

// One upstream's answer in a DNS race. `resolver` is the upstream's
// description ("udp 192.0.2.1:53"): only its kind (system, udp, tcp,
// tcp-tls, doh) becomes a label, anything else is "other". `result` is
// "ok" for usable addresses, "unusable" when all were filtered, "error".
void CountDnsLookup(std::string_view resolver, std::string_view result);

// A client dropped because it stopped taking data.
void CountSlowClientDropped(Transport transport);

// One log record at a level of the log's enum (Debug 0 .. Fatal 4).
void CountLogRecord(int level);

// How an update download ended.
enum class DownloadResult { kOk, kFailed, kCanceled };
void CountUpdateDownload(DownloadResult result);

// A connected control client, counted in tunlab_control_clients while the
// object lives: a Mux connection of the Web UI or the remote link, or a gRPC
// stream call (the gRPC library shows no connections; a client that follows
// a stream is one that stays).
class ControlClient {
 public:
  explicit ControlClient(Transport transport);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

 private:
  prometheus::Gauge& gauge_;
};

}  // namespace tunlab::metrics
