// Fan-out of one message type to streaming subscribers: each subscriber gets
// its owner's snapshot first, then every broadcast message, in order, until
// its stream fails, it falls too far behind, or the list is closed.
//
// Every subscriber has a queue of its own, so a broadcast only appends and
// never waits on a reader: a client that stops reading holds up nobody but
// itself. A queue holds `capacity` messages (default 8192) before its
// subscriber counts as behind; a broadcast that finds it full still appends,
// so that a subscriber that is only briefly behind loses nothing, and starts
// the subscriber's stall clock, which stops when the subscriber next takes
// its queue. A broadcast drops the subscriber once the clock has run for
// `stall_limit` (default 5 s), or at once when the queue would exceed
// kOverflowFactor times its capacity, which bounds what a fast broadcaster
// can pile up behind a dead client. The dropped subscriber's Subscribe
// returns "subscriber too slow" as soon as its current Send returns.
//
// The defaults let a log stream lose its CPU for a while during a burst of a
// million records a second without being taken for dead.
//
// A batch is queued as one shared item, not message by message: a broadcast
// of n messages to k subscribers costs k queue appends, and the messages
// themselves are never copied or counted per subscriber. Capacity and the
// drop rules still count messages.
//
// A subscription also ends as soon as its caller's cancellation signal
// closes (the client cancelled the call or its connection went away), so a
// gone client does not hold its task until the next message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/done.h"
#include "util/error.h"

namespace tunlab::util {

// The far end of a subscription, typically the server side of a streaming call.
// `message` lives only for the call: a list may reuse it for the next one.
template <class T>
class Sendable {
 public:
  virtual ~Sendable() = default;
  virtual Error Send(const T& message) = 0;
};

// Messages broadcast together, shared read-only by every subscriber. A
// broadcaster that holds its messages in another form hands them out
// through its own kind, which builds each message only as it is sent.
template <class T>
class SharedBatch {
 public:
  virtual ~SharedBatch() = default;
  virtual std::size_t Size() const = 0;
  // Sends message `i` to `to`. `scratch` belongs to the calling subscriber
  // and lives as long as its subscription: a kind that builds its messages
  // fills it rather than allocating one per message.
  virtual Error SendTo(std::size_t i, Sendable<T>& to, T& scratch) const = 0;
};

template <class T>
class BroadcastList {
 public:
  using Message = std::shared_ptr<const T>;
  using Batch = std::shared_ptr<const SharedBatch<T>>;
  // Sends the owner's current state to a new subscriber.
  using SnapshotFn = std::function<Error(Sendable<T>&)>;

  static constexpr std::size_t kDefaultCapacity = 8192;
  static constexpr std::chrono::milliseconds kDefaultStallLimit{5000};
  static constexpr std::size_t kOverflowFactor = 16;

  explicit BroadcastList(SnapshotFn snapshot, std::size_t capacity = kDefaultCapacity,
                         std::chrono::milliseconds stall_limit = kDefaultStallLimit)
      : snapshot_(std::move(snapshot)), capacity_(capacity > 0 ? capacity : 1), stall_limit_(stall_limit) {}
  BroadcastList(const BroadcastList&) = delete;
  BroadcastList& operator=(const BroadcastList&) = delete;

  // Runs for the whole subscription. Returns the snapshot's error, the first
  // failed Send's error, "subscriber too slow" once dropped, "subscriber
  // gone" once `cancelled` closes, or no error once the list is closed and
  // everything queued before has been sent.
  Error Subscribe(Sendable<T>& subscriber, const Done* cancelled = nullptr) {
    return Subscribe(subscriber, snapshot_, cancelled);
  }

  // The same with a snapshot of the subscriber's own instead of the owner's,
  // for a client that wants less of the state, or to be told where it ends.
  Error Subscribe(Sendable<T>& subscriber, const SnapshotFn& snapshot, const Done* cancelled = nullptr) {
    // Registered before the snapshot is taken, so a message broadcast while
    // the snapshot runs waits in the queue rather than being missed. It may
    // then arrive twice, in the snapshot and live, which clients tolerate.
    Joined joined = Join();
    Error err = snapshot ? snapshot(subscriber) : Error();
    return finish(std::move(joined), subscriber, cancelled, std::move(err));
  }

 private:
  class Queue;

 public:
  // A subscriber registered ahead of its snapshot. An owner that must give
  // every change exactly once joins inside the critical section that its
  // broadcasts also hold, copies its state there, and serves the copy after
  // leaving it: the queue then holds just the changes the copy lacks.
  // Dropping it unserved ends the registration.
  class Joined {
   public:
    Joined(Joined&&) noexcept = default;
    Joined& operator=(Joined&&) = delete;
    ~Joined() {
      if (queue_) list_->remove(queue_);
    }

   private:
    friend class BroadcastList;
    Joined(BroadcastList* l, std::shared_ptr<Queue> q) : list_(l), queue_(std::move(q)) {}
    BroadcastList* list_;
    std::shared_ptr<Queue> queue_;
  };
  Joined Join() {
    auto queue = std::make_shared<Queue>();
    std::lock_guard lk(mu_);
    queues_.push_back(queue);
    return Joined(this, queue);
  }
  // Sends `snapshot`, then what was broadcast since Join, for the rest of
  // the subscription (as Subscribe).
  Error Serve(Joined joined, std::span<const T> snapshot, Sendable<T>& subscriber, const Done* cancelled = nullptr) {
    Error err;
    for (const T& msg : snapshot) {
      if ((err = subscriber.Send(msg))) break;
    }
    return finish(std::move(joined), subscriber, cancelled, std::move(err));
  }

  // Appends the message to every subscriber's queue and returns; never waits
  // for a reader.
  void Broadcast(Message message) { BroadcastBatch({&message, 1}); }
  void Broadcast(T message) { Broadcast(std::make_shared<const T>(std::move(message))); }

  // Several messages at once, in order: one lock and at most one wake-up per
  // subscriber for the whole batch.
  void BroadcastBatch(std::span<const Message> messages) {
    if (messages.empty()) return;
    BroadcastShared(std::make_shared<const Messages>(messages));
  }

  // The same for a batch the caller built, shared as it is by every subscriber.
  void BroadcastShared(Batch batch) { push(std::move(batch), false); }

  // As BroadcastShared, but a subscriber asleep on its queue is woken only
  // by Deliver or once its queue holds a quarter of its capacity. For a
  // broadcaster in the middle of a burst: each wake-up costs the
  // broadcaster a system call, and this way a subscriber wakes once per
  // stretch of batches instead of once per batch. The caller must call
  // Deliver before it waits for anything.
  void BroadcastDeferred(Batch batch) { push(std::move(batch), true); }

  // Wakes every subscriber that sleeps on deferred messages.
  void Deliver() {
    std::lock_guard lk(mu_);
    for (const auto& queue : queues_) queue->Deliver();
  }

  // Ends every current subscription once it has sent what is already queued;
  // the list stays usable for new ones.
  void Close() {
    std::lock_guard lk(mu_);
    for (const auto& queue : queues_) queue->Close();
    queues_.clear();
  }

  // Live subscribers, counted from the moment they start taking the snapshot.
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return queues_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Broadcast and BroadcastBatch's messages as one shared batch.
  class Messages final : public SharedBatch<T> {
   public:
    explicit Messages(std::span<const Message> messages) : messages_(messages.begin(), messages.end()) {}
    std::size_t Size() const override { return messages_.size(); }
    Error SendTo(std::size_t i, Sendable<T>& to, T&) const override { return to.Send(*messages_[i]); }

   private:
    std::vector<Message> messages_;
  };

  void push(Batch batch, bool defer) {
    if (!batch || batch->Size() == 0) return;
    std::lock_guard lk(mu_);
    std::optional<Clock::time_point> at;  // read only when some queue is full
    std::erase_if(queues_, [&](const std::shared_ptr<Queue>& queue) {
      return !queue->Push(
          batch, capacity_, [&] { return at ? *at : *(at = Clock::now()); }, stall_limit_, defer);
    });
  }

  // One subscriber's messages on their way from broadcasters to its task.
  class Queue {
   public:
    // False when the subscriber has fallen too far behind: it is then marked
    // dropped and its backlog released. A deferred push leaves a sleeping
    // subscriber asleep until Deliver, unless its queue fills up.
    template <class NowFn>
    bool Push(const Batch& batch, std::size_t capacity, NowFn now, std::chrono::milliseconds stall_limit, bool defer) {
      std::vector<Batch> released;  // freed outside the lock
      const std::size_t incoming = batch->Size();
      bool keep = true, wake;
      {
        std::lock_guard lk(mu_);
        if (count_ + incoming > capacity && stalled(now(), stall_limit, capacity, incoming)) {
          dropped_.store(true, std::memory_order_release);
          released.swap(items_);
          count_ = 0;
          keep = false;
          wake = true;  // it must not go on sleeping on an empty queue
        } else {
          items_.push_back(batch);
          count_ += incoming;
          wake = waiting_ && !notified_ && (!defer || count_ >= capacity / 4);
          notified_ = notified_ || wake;
        }
      }
      if (wake) ready_.notify_one();
      return keep;
    }

    void Deliver() {
      bool wake;
      {
        std::lock_guard lk(mu_);
        wake = waiting_ && !notified_ && !items_.empty();
        notified_ = notified_ || wake;
      }
      if (wake) ready_.notify_one();
    }

    // Swaps everything queued into `out` (which must be empty), waiting for
    // it. Nothing once the queue is closed and drained, or dropped, or once
    // `cancelled` (watched through WatchFor) closes.
    void TakeAll(std::vector<Batch>& out, const Done* cancelled) {
      std::unique_lock lk(mu_);
      const auto gone = [cancelled] { return cancelled && cancelled->IsClosed(); };
      if (items_.empty() && !closed_ && !dropped_ && !gone()) {
        waiting_ = true;
        // Deferred messages do not end the wait by themselves: they wait
        // for their Deliver.
        ready_.wait(lk, [&] { return notified_ || closed_ || dropped_ || gone(); });
        waiting_ = false;
        notified_ = false;
      }
      if (dropped_) return;
      out.swap(items_);
      count_ = 0;
      full_since_.reset();
    }

    // Wakes TakeAll when `cancelled` closes; taken before the queue's lock.
    Done::Watch WatchFor(const Done* cancelled) { return Done::Watch(cancelled, mu_, ready_); }

    // Read by the subscriber after every Send, hence no lock.
    bool Dropped() const { return dropped_.load(std::memory_order_acquire); }

    void Close() {
      bool wake;
      {
        std::lock_guard lk(mu_);
        closed_ = true;
        wake = waiting_;
      }
      if (wake) ready_.notify_one();
    }

   private:
    bool stalled(Clock::time_point now, std::chrono::milliseconds limit, std::size_t capacity, std::size_t incoming) {
      if (!full_since_) full_since_ = now;
      return now - *full_since_ >= limit || count_ + incoming > kOverflowFactor * capacity;
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<Batch> items_;
    std::size_t count_ = 0;                        // messages in items_
    std::optional<Clock::time_point> full_since_;  // set while the queue is over capacity
    bool waiting_ = false;                         // the subscriber sleeps on ready_
    bool notified_ = false;                        // woken for its messages, not yet awake
    bool closed_ = false;
    std::atomic<bool> dropped_{false};  // written under mu_
  };

  // The rest of a subscription whose snapshot has been sent (with `err`).
  Error finish(Joined joined, Sendable<T>& subscriber, const Done* cancelled, Error err) {
    if (!err) err = pump(*joined.queue_, subscriber, cancelled);
    return err;  // `joined` leaves the list here
  }

  // Sends queued messages until the stream fails, the list drops this
  // subscriber, the caller is gone, or the list is closed and the queue
  // drained.
  static Error pump(Queue& queue, Sendable<T>& subscriber, const Done* cancelled) {
    const Done::Watch watch = queue.WatchFor(cancelled);
    const auto gone = [cancelled] { return cancelled && cancelled->IsClosed(); };
    std::vector<Batch> batches;
    T scratch{};
    for (;;) {
      queue.TakeAll(batches, cancelled);
      if (gone()) return Error::New("subscriber gone");
      if (batches.empty()) return queue.Dropped() ? Error::New("subscriber too slow") : Error();
      for (const Batch& batch : batches) {
        for (std::size_t i = 0, n = batch->Size(); i < n; ++i) {
          if (Error err = batch->SendTo(i, subscriber, scratch)) return err;
          // A dropped subscriber stops here rather than sending what it still holds.
          if (queue.Dropped()) return Error::New("subscriber too slow");
          if (gone()) return Error::New("subscriber gone");
        }
      }
      batches.clear();
    }
  }

  void remove(const std::shared_ptr<Queue>& queue) {
    std::lock_guard lk(mu_);
    std::erase(queues_, queue);
  }

  const SnapshotFn snapshot_;
  const std::size_t capacity_;
  const std::chrono::milliseconds stall_limit_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace tunlab::util
