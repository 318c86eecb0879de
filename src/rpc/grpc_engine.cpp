// Tasks and timers for gRPC's core on workers started on demand.
#include "rpc/grpc_engine.h"

#include <absl/status/status.h>

#include <algorithm>

#include "util/thread_start.h"

namespace tunlab::rpc {

using grpc_event_engine::experimental::EventEngine;

// The factory builds a new engine each time gRPC asks for one. `call_once` lets every server's
// start call this while the factory is set a single time.
void GrpcEngine::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc_event_engine::experimental::SetEventEngineFactory([] { return std::make_unique<GrpcEngine>(); });
  });
}

// Queued tasks that no worker has taken are dropped unrun with `queue_`; a task already running is
// waited for. The threads are joined after `mu_` is released, because each worker has to take it
// again to see `stopping_` and leave `work()`.
GrpcEngine::~GrpcEngine() {
  std::list<std::thread> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    workers = std::move(workers_);
    retired = std::move(retired_);
  }
  for (std::thread& t : workers) t.join();
  for (std::thread& t : retired) t.join();
}

bool GrpcEngine::IsWorkerThread() {
  std::lock_guard lk(mu_);
  const auto self = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

// Only the pointer is kept, so the closure must stay alive until it has run or been cancelled.
void GrpcEngine::Run(Closure* closure) {
  schedule(Duration::zero(), [closure] { closure->Run(); });
}

void GrpcEngine::Run(absl::AnyInvocable<void()> closure) { schedule(Duration::zero(), std::move(closure)); }

EventEngine::TaskHandle GrpcEngine::RunAfter(Duration when, Closure* closure) {
  return schedule(when, [closure] { closure->Run(); });
}

EventEngine::TaskHandle GrpcEngine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  return schedule(when, std::move(closure));
}

// `queue_` is ordered by due time, so `due_` supplies the time that completes the key for an id.
// True means the task will not run.
bool GrpcEngine::Cancel(TaskHandle handle) {
  std::lock_guard lk(mu_);
  const auto id = static_cast<std::uint64_t>(handle.keys[0]);
  const auto it = due_.find(id);
  if (it == due_.end()) return false;  // run already, running, or never scheduled
  queue_.erase(Key{it->second, id});
  due_.erase(it);
  return true;
}

// Tasks due at the same instant run in order of arrival, since the id breaks the tie: 7 is taken
// before 8. A negative delay counts as zero.
EventEngine::TaskHandle GrpcEngine::schedule(Duration when, absl::AnyInvocable<void()> fn) {
  std::lock_guard lk(mu_);
  const std::uint64_t id = ++next_id_;
  const Clock::time_point due = Clock::now() + std::max(when, Duration::zero());
  queue_.emplace(Key{due, id}, std::move(fn));
  due_.emplace(id, due);
  if (idle_ == 0 && workers_.size() < kMaxWorkers && !stopping_) {
    // Holding `mu_` here cannot deadlock: a thread enters `retired_` under that lock and, once it
    // has released it, only has to return.
    for (std::thread& t : retired_) t.join();
    retired_.clear();
    // The list entry comes first so that the thread can be given its own place. The worker's first
    // step is to lock `mu_`, so it cannot use `*self` before the assignment below is done.
    const auto self = workers_.emplace(workers_.end());
    auto started = util::StartThread([this, self] { work(self); });
    if (started) {
      *self = std::move(*started);
    } else {
      // A worker already there takes the task once it is free.
      workers_.erase(self);
    }
  }
  // Sleeping workers chose their wake time from the old front of the queue: one waiting for a
  // timer 5 s away must look again when a 1 s timer arrives.
  cv_.notify_all();
  return TaskHandle{{static_cast<intptr_t>(id), 0}};
}

void GrpcEngine::work(std::list<std::thread>::iterator self) {
  util::NameThisThread("grpc-tasks");
  std::unique_lock lk(mu_);
  auto idle_since = Clock::now();
  while (!stopping_) {
    const auto now = Clock::now();
    if (!queue_.empty() && queue_.begin()->first.first <= now) {
      // Taking the whole node out lets the task run without the lock. Its `due_` entry goes in the
      // same locked step, so `Cancel` returns false from here on.
      auto node = queue_.extract(queue_.begin());
      due_.erase(node.key().second);
      lk.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // what the task holds goes before the lock is taken again
      lk.lock();
      idle_since = Clock::now();
      continue;
    }
    // A pending timer keeps every worker from retiring, even one due in 60 s against a 10 s idle
    // limit; otherwise no thread might be left to run it.
    if (queue_.empty() && now - idle_since >= idle_retire_) {
      // The list keeps its other entries' places; the destructor or the next
      // start joins this one.
      retired_.push_back(std::move(*self));
      // Destroying a joinable `std::thread` terminates the process; the move above has left this
      // entry empty.
      workers_.erase(self);
      return;
    }
    // Whatever ends the wait, the loop checks the queue and the clock afresh, so an early wake
    // does no harm.
    const Clock::time_point until = queue_.empty() ? idle_since + idle_retire_ : queue_.begin()->first.first;
    ++idle_;
    cv_.wait_until(lk, until);
    --idle_;
  }
}

absl::StatusOr<std::unique_ptr<EventEngine::Listener>> GrpcEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
    const grpc_event_engine::experimental::EndpointConfig&,
    std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) {
  return absl::UnimplementedError("listeners are not provided by this engine");
}

EventEngine::ConnectionHandle GrpcEngine::Connect(OnConnectCallback on_connect, const ResolvedAddress&,
                                                  const grpc_event_engine::experimental::EndpointConfig&,
                                                  grpc_event_engine::experimental::MemoryAllocator, Duration) {
  // The callback is owed an answer, and not from inside this call.
  Run([cb = std::move(on_connect)]() mutable {
    cb(absl::UnimplementedError("connections are not provided by this engine"));
  });
  return ConnectionHandle{{0, 0}};
}

// False says that the callback will still come, which holds because `Connect` has already queued
// it.
bool GrpcEngine::CancelConnect(ConnectionHandle) { return false; }

namespace {

// Every lookup fails, answered from a task as the interface requires.
class RefusingResolver final : public EventEngine::DNSResolver {
 public:
  explicit RefusingResolver(GrpcEngine& engine) : engine_(engine) {}

  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view, absl::string_view,
                                  EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  // The three lookups differ in their callback's result type, but each accepts a bare error
  // status, so one template answers them all.
  template <class Callback>
  LookupTaskHandle refuse(Callback on_resolve) {
    engine_.Run([cb = std::move(on_resolve)]() mutable {
      cb(absl::UnimplementedError("name lookups are not provided by this engine"));
    });
    return {};
  }
  // Not owned: the engine must outlive the resolver.
  GrpcEngine& engine_;
};

}  // namespace

std::unique_ptr<EventEngine::DNSResolver> GrpcEngine::GetDNSResolver(const DNSResolver::ResolverOptions&) {
  return std::make_unique<RefusingResolver>(*this);
}

// Counts busy and waiting workers alike; a retired one drops out at once, before it is joined.
std::size_t GrpcEngine::Workers() {
  std::lock_guard lk(mu_);
  return workers_.size();
}

}  // namespace tunlab::rpc
