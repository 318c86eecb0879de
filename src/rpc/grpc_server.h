// The control API on the local gRPC socket: every row of the method table
// registered under its service's name, connections accepted from our
// own Unix listener and handed to gRPC. Every call on it comes from a caller
// of kind "unix".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/method_table.h"
#include "util/error.h"

namespace grpc {
class Server;
class Status;
}  // namespace grpc

namespace tunlab::util {
class UnixListener;
}

namespace tunlab::rpc {

// The status a gRPC client sees for a handler's error: the code carried by
// a StatusCode payload, otherwise UNKNOWN, with the error's text.
grpc::Status ToGrpcStatus(const util::Error& err);

class GrpcServer {
 public:
  // Called once from the accept task when the socket fails while serving.
  using FailureFn = std::function<void(const util::Error&)>;

  // A stream message that the client has not taken by then cancels the
  // call: a client that stops reading must not hold its stream's sender
  // (a broadcast subscription) for ever.
  static constexpr std::chrono::milliseconds kWriteLimit{10000};
  // What calls in flight get at Stop before they are cancelled.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  // Accepts connections and times the calls: write limits, cancelled streams.
  class Upkeep;
  // The accepted sockets, for the stop to cut off.
  class Connections;

  // `methods` must outlive the server.
  GrpcServer(const MethodTable& methods, FailureFn on_failure, std::chrono::milliseconds write_limit = kWriteLimit);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Creates the socket at `path` (0600) and serves on it.
  util::Error Start(const std::string& path);
  // Stops accepting, then gives calls in flight up to a second to be
  // answered. Streams must have been ended by their owners first.
  void Stop();

 private:
  class TableService;

  const MethodTable& methods_;
  const FailureFn on_failure_;
  std::unique_ptr<Upkeep> upkeep_;
  std::unique_ptr<Connections> connections_;
  std::unique_ptr<util::UnixListener> listener_;
  std::vector<std::unique_ptr<TableService>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tunlab::rpc
