// Fan-out of one message type to streaming subscribers: each subscriber gets
// its owner's snapshot first, then every broadcast message, in order, until
// its stream fails or the list is closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    auto conn = std::make_shared<Conn>();
    {
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
    }
    while (Message msg = conn->Take()) {
      if (Error err = subscriber.Send(*msg)) {
        // Closing first releases a broadcast that is already offering us the
        // next message while we wait for the lock below.
        conn->Close();
        Remove(conn);
        return err;
      }
    }
    // Closed by Close(), which has already dropped us from the list.
    return Error();
  }

  // Returns once every current subscriber has taken the message. The offer
  // goes to all of them before waiting on any, so one round of wake-ups
  // serves the whole list.
  void Broadcast(Message message) {
    std::lock_guard lk(mu_);
    for (const auto& conn : conns_) conn->Offer(message);
    for (const auto& conn : conns_) conn->WaitTaken();
  }
  void Broadcast(T message) { Broadcast(std::make_shared<const T>(std::move(message))); }

  // Ends every current subscription; the list stays usable for new ones.
  void Close() {
    std::lock_guard lk(mu_);
    for (const auto& conn : conns_) conn->Close();
    conns_.clear();
  }

  // Live subscribers; waits while a broadcast is in progress.
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  // One subscriber's hand-off point: holds at most one offered message, and
  // an offer counts as delivered once the subscriber has taken it.
  class Conn {
   public:
    void Offer(const Message& msg) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return;  // a leaving subscriber needs nothing more
        slot_ = msg;
      }
      cv_.notify_all();
    }
    void WaitTaken() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !slot_ || closed_; });
    }
    // The next message; nullptr once closed.
    Message Take() {
      Message msg;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return slot_ || closed_; });
        if (closed_) return nullptr;
        msg = std::move(slot_);
        slot_ = nullptr;
      }
      cv_.notify_all();
      return msg;
    }
    void Close() {
      {
        std::lock_guard lk(mu_);
        closed_ = true;
        slot_ = nullptr;
      }
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;  // the subscriber waits for offers, the broadcaster for takes
    Message slot_;
    bool closed_ = false;
  };

  void Remove(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lk(mu_);
    std::erase(conns_, conn);
  }

  const SnapshotFn snapshot_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace tunlab::util
