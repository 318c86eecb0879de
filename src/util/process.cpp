// posix_spawn-based child processes.
#include "util/process.h"
#include "util/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Starts children with piped or /dev/null standard streams, queues their input, collects their
// exit and cuts their output into lines. Start makes the pipes, spawns, and hands our ends to a
// ChildProcess, which closes them when it is destroyed. stdin_mu_ covers the input descriptor and
// its queue, mu_ covers exited_; Wait sets that flag before it reaps, and Kill relies on this
// order. LineReader reads blocks and leaves the cutting to LineSplitter.
extern char** environ;

namespace tunlab::util {
namespace {

// -1 marks an end that was not made, so Close works on a half-finished set. There is no
// destructor: Start itself has to close the ends or hand them over.
struct Pipe {
  int read = -1;
  int write = -1;
  void Close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

Error makePipe(Pipe& p, PipeFailure::Stream stream) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::WithPayload(fmt::format("pipe: {}", ErrnoText(errno)), PipeFailure{stream});
  }
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// The inherited environment with `extra` laid over it.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.size() > name.size() && x.compare(0, name.size(), name) == 0 && x[name.size()] == '=';
    });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnOptions& o) {
  Pipe in, out, err;
  Error perr;
  // Output pipes first: a caller reports them in that order.
  if (o.pipe_stdout && !perr) perr = makePipe(out, PipeFailure::kStdout);
  if (o.pipe_stderr && !perr) perr = makePipe(err, PipeFailure::kStderr);
  if (o.pipe_stdin && !perr) perr = makePipe(in, PipeFailure::kStdin);
  if (perr) {
    in.Close(), out.Close(), err.Close();
    return perr;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the child's copy only.
  if (o.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out.write, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (o.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err.write, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours reaches the child: sockets and files opened without
  // close-on-exec (Asio's listeners among them) would otherwise stay open in
  // it, and a child that outlives the daemon would hold them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.path.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (!o.env.empty()) {
    env_store = mergeEnvironment(o.env);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, o.path.c_str(), &fa, &attr, argv.data(), o.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    in.Close(), out.Close(), err.Close();
    return Errorf("fork/exec {}: {}", o.path, ErrnoText(rc));
  }

  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = pid;
  if (o.pipe_stdin) {
    ::close(in.read);
    p->stdin_fd_ = in.write;
    ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
  }
  if (o.pipe_stdout) {
    ::close(out.write);
    p->stdout_fd_ = out.read;
  }
  if (o.pipe_stderr) {
    ::close(err.write);
    p->stderr_fd_ = err.read;
  }
  return p;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  // Not waited for yet: kill and reap, or the child would run on or stay a zombie. This blocks
  // until it is gone.
  if (!exit_code_) {
    (void)Kill();
    (void)Wait();
  }
}

Error ChildProcess::WriteStdin(std::string_view data) {
  std::lock_guard lk(stdin_mu_);
  if (stdin_fd_ < 0) return Error::New("write |1: file already closed");
  stdin_pending_.append(data);
  return flushStdinLocked();
}

Error ChildProcess::FlushStdin() {
  std::lock_guard lk(stdin_mu_);
  if (stdin_fd_ < 0 || stdin_pending_.empty()) return {};
  return flushStdinLocked();
}

std::size_t ChildProcess::PendingStdin() {
  std::lock_guard lk(stdin_mu_);
  return stdin_pending_.size();
}

Error ChildProcess::flushStdinLocked() {
  std::size_t done = 0;
  // A child that is gone shows up as EPIPE: the process ignores SIGPIPE.
  const int err = WriteAll(stdin_fd_, stdin_pending_, &done);
  if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
    stdin_pending_.clear();
    return Errorf("write |1: {}", ErrnoText(err));
  }
  stdin_pending_.erase(0, done);
  // A whole configuration may have passed through; an idle child keeps no copy.
  if (stdin_pending_.empty()) std::string().swap(stdin_pending_);
  return {};
}

// Bytes still queued are not written first.
void ChildProcess::CloseStdin() {
  std::lock_guard lk(stdin_mu_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::CloseOutputs() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  stdout_fd_ = stderr_fd_ = -1;
}

int ChildProcess::Wait() {
  if (exit_code_) return *exit_code_;
  siginfo_t info{};
  // Wait without collecting, so that Kill cannot race with pid reuse.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    // Kill holds mu_ while it signals, so it either hits a pid that is not reaped yet or sees
    // exited_ and refuses. Setting the flag after waitpid would open a gap for a reused pid.
    std::lock_guard lk(mu_);
    exited_ = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

Error ChildProcess::Kill() {
  std::lock_guard lk(mu_);
  if (exited_) return Error::New("os: process already finished");
  if (::kill(pid_, SIGKILL) != 0) return Errorf("kill: {}", ErrnoText(errno));
  return {};
}

Error ChildProcess::KillGroup() {
  std::lock_guard lk(mu_);
  if (exited_) return Error::New("os: process already finished");
  // The leader is not collected yet, so its pid still names its group.
  if (::kill(-pid_, SIGKILL) != 0) return Errorf("kill: {}", ErrnoText(errno));
  return {};
}

bool ChildProcess::Exited() const {
  std::lock_guard lk(mu_);
  return exited_;
}

std::optional<std::string> LineSplitter::Next() {
  std::string line;
  if (!Next(line)) return std::nullopt;
  return line;
}

bool LineSplitter::Next(std::string& line) {
  const std::string_view rest = std::string_view(buf_).substr(pos_);
  auto nl = rest.find('\n');
  if (nl != std::string_view::npos && nl > max_) nl = std::string_view::npos;  // too long: cut it first
  if (nl == std::string_view::npos && rest.size() < max_ && !(eof_ && !rest.empty())) return false;
  const std::size_t take = nl != std::string_view::npos ? nl : std::min(rest.size(), max_);
  line.assign(rest.substr(0, take));
  pos_ += nl != std::string_view::npos ? nl + 1 : take;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::optional<std::string> LineReader::Next() {
  for (;;) {
    if (auto line = lines_.Next()) return line;
    if (eof_) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the stream just as end of file does. Further rounds hand out the
      // unterminated rest before the caller gets nothing.
      eof_ = true;
      lines_.Finish();
      continue;
    }
    lines_.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace tunlab::util
