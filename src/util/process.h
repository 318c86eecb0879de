// Child processes with piped standard streams, a blocking wait and a kill
// that can never hit a recycled pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tunlab::util {

// The payload of a Start error caused by a pipe that could not be made, so
// callers can tell which stream failed.
struct PipeFailure {
  enum Stream { kStdin, kStdout, kStderr } stream;
};

struct SpawnOptions {
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::string dir;                // working directory; empty keeps ours
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // "NAME=value" entries laid over the inherited environment.
  std::vector<std::string> env;
  // The child leads a process group of its own, so KillGroup reaches what it starts.
  bool new_process_group = false;
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Our ends of the pipes; -1 when not piped or already closed.
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }

  // Queues `data` for the child's standard input and writes what the pipe
  // takes now; never blocks. The rest waits for FlushStdin, so a child that
  // does not read cannot stall the caller. Errors are those of the write
  // (a child that is gone: "broken pipe"); the queue is dropped then.
  Error WriteStdin(std::string_view data);
  // Writes more of the queue, as much as the pipe takes now.
  Error FlushStdin();
  std::size_t PendingStdin();
  void CloseStdin();
  // Closes our ends of the output pipes, which a grandchild may still hold
  // open after the child has ended. Only the one reader of the pipes calls it.
  void CloseOutputs();

  // Blocks until the child ends, reaps it and returns its exit code
  // (-1 when a signal ended it). Call from one waiter only.
  int Wait();
  // Sends SIGKILL unless the child has already been collected.
  Error Kill();
  // The same to the child's whole process group (new_process_group).
  Error KillGroup();
  bool Exited() const;

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  mutable std::mutex mu_;  // guards exited_ against a concurrent Kill
  bool exited_ = false;
  std::optional<int> exit_code_;
  std::mutex stdin_mu_;
  std::string stdin_pending_;  // under stdin_mu_
  Error flushStdinLocked();
};

// Cuts a byte stream into lines: a "\r" before the line end is dropped and a
// line longer than the limit is cut into pieces of the limit's size. For
// callers that read the bytes themselves (non-blocking descriptors).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 64 * 1024) : max_(max_line) {}
  void Append(std::string_view bytes) {
    if (pos_ > 0) buf_.erase(0, std::exchange(pos_, 0));
    buf_.append(bytes);
  }
  // After the end of the stream, an unterminated rest is a last line.
  void Finish() { eof_ = true; }
  // The next complete line without its end, if there is one.
  std::optional<std::string> Next();
  // The same into `line`, whose storage is reused: false when there is none.
  bool Next(std::string& line);

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;  // buf_ before it has been taken
  bool eof_ = false;
};

// Reads lines from a blocking descriptor, with LineSplitter's rules.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = 64 * 1024) : fd_(fd), lines_(max_line) {}
  // The next line without its end, or nothing at the end of the stream.
  std::optional<std::string> Next();

 private:
  int fd_;
  LineSplitter lines_;
  bool eof_ = false;
};

}  // namespace tunlab::util
