// Owning file descriptors and the write loop every writer of a descriptor
// needs (short writes and interrupted calls are normal on pipes and sockets).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace tunlab::util {

// One descriptor, closed when the owner goes; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the one held and reports close's errno (0 when it went well or
  // there was none), for writers whose data is only safe once close passed.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying interrupted calls and short
// writes. Returns 0, or the errno of the write that failed (EAGAIN on a
// full non-blocking descriptor); `written`, when given, counts the bytes
// that went out either way.
int WriteAll(int fd, std::string_view data, std::size_t* written = nullptr);

}  // namespace tunlab::util
