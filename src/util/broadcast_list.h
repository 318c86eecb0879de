// Fan-out of one message type to streaming subscribers: each subscriber gets
// its owner's snapshot first, then every broadcast message, in order, until
// its stream fails or the list is closed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/channel.h"
#include "util/error.h"

namespace tunlab::util {

// The far end of a subscription, typically the server side of a streaming call.
template <class T>
class Sendable {
 public:
  virtual ~Sendable() = default;
  virtual Error Send(const T& message) = 0;
};

template <class T>
class BroadcastList {
 public:
  using Message = std::shared_ptr<const T>;
  // Sends the owner's current state to a new subscriber.
  using SnapshotFn = std::function<Error(Sendable<T>&)>;

  explicit BroadcastList(SnapshotFn snapshot) : snapshot_(std::move(snapshot)) {}
  BroadcastList(const BroadcastList&) = delete;
  BroadcastList& operator=(const BroadcastList&) = delete;

  // Runs for the whole subscription. Returns the snapshot's error, the first
  // failed Send's error, or no error once the list is closed.
  Error Subscribe(Sendable<T>& subscriber) {
    if (snapshot_) {
      if (Error err = snapshot_(subscriber)) return err;
    }
    auto queue = std::make_shared<Queue>(0);
    {
      std::lock_guard lk(mu_);
      conns_.push_back(queue);
    }
    while (std::optional<Message> msg = queue->Recv()) {
      if (Error err = subscriber.Send(**msg)) {
        // Closing first releases a broadcast that is already handing us the
        // next message while we wait for the lock below.
        queue->Close();
        Remove(queue);
        return err;
      }
    }
    // Closed by Close(), which has already dropped us from the list.
    return Error();
  }

  // Returns once every current subscriber has taken the message.
  void Broadcast(Message message) {
    std::lock_guard lk(mu_);
    for (const auto& queue : conns_) {
      // Fails only for a subscriber that is leaving; it no longer needs it.
      queue->Send(message);
    }
  }
  void Broadcast(T message) { Broadcast(std::make_shared<const T>(std::move(message))); }

  // Ends every current subscription; the list stays usable for new ones.
  void Close() {
    std::lock_guard lk(mu_);
    for (const auto& queue : conns_) queue->Close();
    conns_.clear();
  }

  // Live subscribers; waits while a broadcast is in progress.
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  using Queue = Channel<Message>;

  void Remove(const std::shared_ptr<Queue>& queue) {
    std::lock_guard lk(mu_);
    std::erase(conns_, queue);
  }

  const SnapshotFn snapshot_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Queue>> conns_;
};

}  // namespace tunlab::util
