// The logger's echo on standard output. Whoever reads it (a terminal, a
// pipe to another program, the journal) may be slow or gone; the echo never
// makes the logging task wait for it: lines wait in a bounded buffer and go
// out as the output takes them, and lines beyond the buffer are dropped and
// counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tunlab::log {

class StdoutEcho {
 public:
  // Bytes that wait for a slow reader at most; a burst of a full record
  // queue fits several times over.
  static constexpr std::size_t kMaxPending = 256 * 1024;

  explicit StdoutEcho(std::FILE* out);
  ~StdoutEcho();
  StdoutEcho(const StdoutEcho&) = delete;
  StdoutEcho& operator=(const StdoutEcho&) = delete;

  // Queues the lines of `text` (each ending at the offset in `ends`) and
  // writes what the output takes now. Returns how many lines were dropped.
  std::size_t Write(std::string_view text, std::span<const std::size_t> ends);
  // Writes what waits, for at most `limit`: the last lines at the stop.
  void Drain(std::chrono::milliseconds limit);

  // Nothing waits for the output.
  bool Idle() const { return pending_.empty(); }
  // The reader is gone for good (a closed pipe): every later line is dropped.
  bool Gone() const { return gone_; }

 private:
  enum class Mode {
    kStdio,     // no descriptor (a memory stream): stdio, which never waits
    kFile,      // a regular file: writes do not wait for anyone
    kOwnFd,     // a descriptor of our own for the same pipe or terminal, non-blocking
    kSocket,    // sends that do not wait
    kPollOnce,  // no descriptor of our own: a write only after poll says there is room
  };

  // Writes as much of pending_ as the output takes now.
  void flush();
  // One write of at most `size` bytes that never waits: the count written,
  // 0 when the output is full, -1 on an error.
  long writeSome(const char* data, std::size_t size);
  void dropPending();

  std::FILE* out_;
  Mode mode_ = Mode::kStdio;
  int fd_ = -1;
  bool own_fd_ = false;
  bool gone_ = false;
  std::string pending_;
};

}  // namespace tunlab::log
