// The queue from producers to the logging task. Bounded and blocking like any
// channel, but made for a single consumer under bursts: the task takes every
// waiting record in one step, and producers signal only a task that sleeps,
// so a burst costs a few lock round-trips rather than a wake-up per record.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tunlab::log {

template <class T>
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false, dropping the item, once closed.
  bool Push(T item) {
    std::unique_lock lk(mu_);
    if (items_.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
      --producers_waiting_;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    const bool wake = consumer_waiting_;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for items and swaps all of them into `out` (which must be empty);
  // false once the queue is closed.
  bool TakeAll(std::vector<T>& out) {
    std::unique_lock lk(mu_);
    consumer_waiting_ = true;
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    consumer_waiting_ = false;
    if (closed_) return false;
    out.swap(items_);
    const bool wake = producers_waiting_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }

  // After Close: what is still queued.
  std::vector<T> Rest() {
    std::lock_guard lk(mu_);
    return std::move(items_);
  }

  // Releases the consumer and every waiting producer; later pushes fail.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<T> items_;
  bool consumer_waiting_ = false;
  int producers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace tunlab::log
