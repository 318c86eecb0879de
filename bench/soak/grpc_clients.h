// gRPC clients of the soak on the daemon's Unix socket, each on a connection
// of its own: a healthy one that reads StreamLog, StreamTunnels and
// StreamStats on a thread each and makes a unary call every second, and a
// stalled one that opens the same streams with small flow-control windows
// and never reads them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "grpc_service.grpc.pb.h"
#include "util/error.h"

namespace tunlab::soak {

class GrpcClient final : public HealthyClient {
 public:
  GrpcClient(const std::string& socket_path, std::string name, SwitchPlan plan);
  ~GrpcClient() override { Stop(); }

  // Waits until the connection is up.
  util::Error Connect();
  // Opens the streams and starts the calls, each on a thread of its own.
  void Start();

  // HealthyClient
  Tally& Received() override { return tally_; }
  std::string SwitchTunnel(std::int32_t id, bool enabled) override;
  void Stop() override;

 private:
  template <class Msg, class Open, class Fn>
  void follow(std::string_view method, grpc::ClientContext& ctx, Open open, Fn fn);
  void callEverySecond(std::stop_token stop);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::TunlabService::Stub> stub_;
  Tally tally_;
  std::atomic<bool> stopping_{false};
  std::array<grpc::ClientContext, 3> streams_;
  std::vector<std::jthread> threads_;
};

class StalledGrpcClient {
 public:
  explicit StalledGrpcClient(const std::string& socket_path);
  ~StalledGrpcClient();

  // Cancels the previous streams, if any, and opens new ones.
  util::Error Open();
  void Close();

 private:
  struct Streams;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::TunlabService::Stub> stub_;
  std::unique_ptr<Streams> open_;
};

}  // namespace tunlab::soak
