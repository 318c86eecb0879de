// The queue from producers to the logging task. Bounded and blocking like any
// channel, but made for a single consumer under bursts: the task takes every
// waiting record in one step, and producers signal only a task that sleeps,
// so a burst costs a few lock round-trips rather than a wake-up per record.
// The records' texts are copied into one buffer per batch, so a record costs
// no allocation of its own on the way from producer to file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_line.h"

namespace tunlab::log {

// Fetches the cache line at `p` ready to be written; processors without the
// instruction take it as a no-op. GCC's prefetch builtin is no help here: in
// this queue it made no instruction at all, on x86-64 as on mipsel. Other
// processors get no hint: the gain was measured only on x86-64.
inline void PrefetchForWrite([[maybe_unused]] const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
#endif
}

// A queued record without its texts: its source and data follow those of the
// records before it in the batch's text.
struct QueuedRecord {
  ::Log_Category category = ::Log_Category_Unknown;
  ::Log_Level level = ::Log_Level_Debug;
  std::int64_t time = 0;
  std::size_t source_size = 0;
  std::size_t data_size = 0;
};

struct RecordBatch {
  std::vector<QueuedRecord> records;
  std::string text;  // every record's source, then its data, in order

  bool Empty() const { return records.empty(); }
};

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false, dropping the record, once closed.
  bool Push(::Log_Category category, ::Log_Level level, std::int64_t time, std::string_view source,
            std::string_view data) {
    std::unique_lock lk(mu_);
    if (queued_.records.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait(lk, [&] { return closed_ || queued_.records.size() < capacity_; });
      --producers_waiting_;
    }
    if (closed_) return false;
    queued_.records.push_back(QueuedRecord{category, level, time, source.size(), data.size()});
    queued_.text.append(source).append(data);
    prefetchAhead();
    const bool wake = consumer_waiting_;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for records and swaps all of them into `out`, which must be empty:
  // the room reserved in it is what producers fill next. False once closed.
  // With a limit, true and `out` still empty when no record came in time.
  bool TakeAll(RecordBatch& out, std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
    std::unique_lock lk(mu_);
    consumer_waiting_ = true;
    const auto ready = [&] { return closed_ || !queued_.Empty(); };
    if (limit == std::chrono::milliseconds::max()) {
      not_empty_.wait(lk, ready);
    } else if (!not_empty_.wait_for(lk, limit, ready)) {
      consumer_waiting_ = false;
      return true;
    }
    consumer_waiting_ = false;
    if (closed_) return false;
    std::swap(out, queued_);
    const bool wake = producers_waiting_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }

  // No record waits: the next TakeAll would sleep.
  bool Idle() {
    std::lock_guard lk(mu_);
    return queued_.Empty();
  }

  // After Close: what is still queued.
  RecordBatch Rest() {
    std::lock_guard lk(mu_);
    return std::move(queued_);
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
  // The room producers fill was last read by the logging task, so each of
  // its cache lines must first be taken back from that core; and the lock
  // around every record makes each such miss wait on its own. Asking for the
  // lines a few records ahead lets them come while the producer formats.
  void prefetchAhead() {
    const std::size_t n = queued_.records.size() + kRecordsAhead;
    if (n < queued_.records.capacity()) PrefetchForWrite(queued_.records.data() + n);
    const std::size_t t = queued_.text.size() + kTextAhead;
    if (t < queued_.text.capacity()) PrefetchForWrite(queued_.text.data() + t);
  }

  static constexpr std::size_t kRecordsAhead = 2;
  static constexpr std::size_t kTextAhead = 128;

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  RecordBatch queued_;
  bool consumer_waiting_ = false;
  int producers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace tunlab::log
