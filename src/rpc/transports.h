// Everything that accepts control calls, behind one start and one stop: the
// gRPC socket, the Mux server and the two that feed it, the Web UI and the
// remote-management link. All of them serve the same method table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "rpc/grpc_server.h"
#include "rpc/method_table.h"
#include "rpc/orvex_rpc_server.h"
#include "rpc/remote_mgmt.h"
#include "util/error.h"

namespace tunlab::rpc {

class WebUiServer;

struct TransportOptions {
  std::string socket_path;  // empty: no local gRPC socket
  GrpcServer::FailureFn on_grpc_failure;
  RemoteOptions remote;
};

class Transports {
 public:
  // How long calls in flight may take to write their last frames at stop.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  // `methods` and `cfg` must outlive the transports.
  Transports(const MethodTable& methods, config::Config& cfg, TransportOptions options);
  ~Transports();
  Transports(const Transports&) = delete;
  Transports& operator=(const Transports&) = delete;

  // The gRPC socket (an error only when it cannot be made), the Mux serve
  // loop, the Web UI when the configuration enables it, and the remote link
  // (whose task starts when it is first asked to connect).
  util::Error Start();
  // Stops in order: remote link, Web UI, Mux, gRPC. `end_streams` closes the
  // broadcast lists so that stream calls return; it runs before the servers
  // wait for their calls.
  void Stop(const std::function<void()>& end_streams);

  // "http://host:port" or "https://..." while the Web UI serves; empty otherwise.
  std::string WebUiAddress() const;

  OrvexRpcServer& Mux() { return mux_; }
  RemoteMgmtServer& Remote() { return *remote_; }

 private:
  const MethodTable& methods_;
  config::Config& cfg_;
  TransportOptions options_;
  std::unique_ptr<GrpcServer> grpc_;
  // The Web UI hands its connections to mux_, which must let go of them
  // first: declared before mux_, destroyed after it.
  std::unique_ptr<WebUiServer> webui_;
  // Read by status calls, which may come in while Start runs.
  mutable std::mutex webui_address_mu_;
  std::string webui_address_;
  // Its sessions' writers live on in mux_ until mux_ is gone: the same.
  std::unique_ptr<RemoteMgmtServer> remote_;
  OrvexRpcServer mux_;
  std::jthread mux_task_;
};

}  // namespace tunlab::rpc
