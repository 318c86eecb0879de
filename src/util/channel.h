// A bounded queue between tasks. Capacity 0 is a hand-off: a send returns only
// once a receiver has taken the element. After Close, sends fail and receivers
// drain what is buffered, then get nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "util/done.h"

namespace tunlab::util {

enum class RecvStatus { kOk, kClosed, kTimeout, kStopped };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the element is buffered (or, with capacity 0, taken). False
  // when the channel is closed or `stop` closes first; the element is dropped.
  bool Send(T value, const Done* stop = nullptr) {
    Done::Watch watch(stop, mu_, cv_);
    std::unique_lock lk(mu_);
    const Counted sending(waiting_senders_);
    if (capacity_ > 0) {
      cv_.wait(lk, [&] { return closed_ || ContextEnded(stop) || queue_.size() < capacity_; });
      if (closed_ || ContextEnded(stop)) return false;
      queue_.push_back(std::move(value));
      cv_.notify_all();
      return true;
    }
    return handOff(lk, std::move(value), stop, /*only_if_receiver=*/false);
  }

  // Sends without waiting for room or a receiver; false if that would block.
  bool TrySend(T value) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
      cv_.notify_all();
      return true;
    }
    if (slot_ || waiting_receivers_ == 0) return false;
    return handOff(lk, std::move(value), nullptr, /*only_if_receiver=*/true);
  }

  // Blocks for the next element; nothing once the channel is closed and empty.
  std::optional<T> Recv(const Done* stop = nullptr) {
    std::optional<T> out;
    recvUntil(std::chrono::steady_clock::time_point::max(), stop, out);
    return out;
  }

  template <class Rep, class Period>
  RecvStatus RecvFor(std::chrono::duration<Rep, Period> d, std::optional<T>& out, const Done* stop = nullptr) {
    return recvUntil(std::chrono::steady_clock::now() + d, stop, out);
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Closes the channel; later calls do nothing.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Senders and receivers blocked in the channel now: a caller sees them only
  // while they wait, as they hold the lock otherwise.
  int Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_senders_ + waiting_receivers_;
  }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  // Counts its holder in for as long as it lives, under the channel's lock.
  struct Counted {
    explicit Counted(int& n) : n(n) { ++n; }
    ~Counted() { --n; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    int& n;
  };

  bool handOff(std::unique_lock<std::mutex>& lk, T value, const Done* stop, bool only_if_receiver) {
    cv_.wait(lk, [&] { return closed_ || ContextEnded(stop) || !slot_; });
    if (closed_ || ContextEnded(stop)) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t id = slot_id_ = ++offered_;
    cv_.notify_all();
    // Offers occupy the slot one at a time, so a later id having been taken
    // means this one left the slot too, and only its sender withdraws it.
    cv_.wait(lk, [&] {
      return taken_ >= id || closed_ || ContextEnded(stop) || (only_if_receiver && waiting_receivers_ == 0);
    });
    if (taken_ >= id) return true;
    slot_.reset();  // nobody took it: withdraw the offer
    cv_.notify_all();
    return false;
  }

  std::optional<T> takeLocked() {
    std::optional<T> out;
    if (capacity_ > 0) {
      if (queue_.empty()) return out;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    } else {
      if (!slot_) return out;
      out.emplace(std::move(*slot_));
      slot_.reset();
      taken_ = slot_id_;
    }
    cv_.notify_all();
    return out;
  }

  RecvStatus recvUntil(std::chrono::steady_clock::time_point deadline, const Done* stop, std::optional<T>& out) {
    Done::Watch watch(stop, mu_, cv_);
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    auto ready = [&] { return hasItem() || closed_ || ContextEnded(stop); };
    bool woke = deadline == std::chrono::steady_clock::time_point::max() ? (cv_.wait(lk, ready), true)
                                                                         : cv_.wait_until(lk, deadline, ready);
    --waiting_receivers_;
    out = takeLocked();
    cv_.notify_all();
    if (out) return RecvStatus::kOk;
    if (closed_) return RecvStatus::kClosed;
    if (ContextEnded(stop)) return RecvStatus::kStopped;
    (void)woke;
    return RecvStatus::kTimeout;
  }

  bool hasItem() const { return capacity_ > 0 ? !queue_.empty() : slot_.has_value(); }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t slot_id_ = 0;
  std::uint64_t taken_ = 0;
  int waiting_receivers_ = 0;
  int waiting_senders_ = 0;
  bool closed_ = false;
};

}  // namespace tunlab::util
