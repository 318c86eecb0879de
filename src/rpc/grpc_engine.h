// The engine that gRPC's core runs its own closures and timers on. The
// library's default starts a pool of threads and a timer thread as soon as a
// server exists, and the daemon's server (connections that we accept and
// hand over, the library's older poller for their I/O) never gives it work:
// this one starts a worker when the first task comes and retires it when
// work stops. It runs tasks and timers only; connections, listeners and name
// lookups are refused, since nothing here asks it for them.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tunlab::rpc {

class GrpcEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  // Workers at most: a task may block, and those behind it still run.
  static constexpr std::size_t kMaxWorkers = 4;
  // A worker with nothing to do for this long ends.
  static constexpr std::chrono::seconds kIdleRetire{10};

  // Makes this the engine of every gRPC server and channel created from now on.
  static void Install();

  explicit GrpcEngine(std::chrono::milliseconds idle_retire = kIdleRetire) : idle_retire_(idle_retire) {}
  ~GrpcEngine() override;

  // EventEngine
  bool IsWorkerThread() override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;

  // Threads running now, for tests.
  std::size_t Workers();

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;  // due, then order of arrival

  TaskHandle schedule(Duration when, absl::AnyInvocable<void()> fn);
  void work(std::list<std::thread>::iterator self);

  const std::chrono::milliseconds idle_retire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, absl::AnyInvocable<void()>> queue_;
  std::unordered_map<std::uint64_t, Clock::time_point> due_;  // of the tasks in queue_
  std::uint64_t next_id_ = 0;
  std::size_t idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
  std::list<std::thread> workers_;
  std::vector<std::thread> retired_;  // ended, to be joined
};

}  // namespace tunlab::rpc
