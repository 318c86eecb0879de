// The client's connection to the daemon and its shared helpers.
#include "cli/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>

#include "util/fd.h"
#include "util/strings.h"

namespace tunlab::cli {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string noDaemonText(const std::vector<std::string>& tried) {
  std::string paths;
  for (const auto& p : tried) paths += (paths.empty() ? "" : ", ") + p;
  return fmt::format(
      "no tunlab-service daemon answers (tried {})\n"
      "Start one with \"systemctl start tunlab-service\", or \"TUNLAB_SERVICE_SOCK=PATH tunlab-service --daemon\", "
      "and name its socket with --socket PATH or TUNLAB_SERVICE_SOCK",
      paths);
}

}  // namespace

util::Result<int> DialSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return util::Errorf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::Errorf("socket: {}", std::strerror(errno));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd.Release();
  const int err = errno;
  fd.Reset();
  if (err == EACCES || err == EPERM) {
    return util::Errorf(
        "{} exists but may not be opened: the control socket is readable and writable by its owner only "
        "(root, or the service's user: \"tunlab\" for the packaged unit)",
        path);
  }
  return util::Error::WithPayload(fmt::format("{}: {}", path, std::strerror(err)), err);
}

util::Error NotReady(std::string text) { return util::Error::WithPayload(std::move(text), ExitStatus{kExitNotReady}); }
util::Error Usage(std::string text) { return util::Error::WithPayload(std::move(text), UsageError{}); }

std::vector<std::string> SocketCandidates(const std::string& flag) {
  if (!flag.empty()) return {flag};
  if (std::string env = envOr("TUNLAB_SERVICE_SOCK"); !env.empty()) return {env};
  std::vector<std::string> out = {"/run/tunlab-service/control.sock"};
  if (std::string xdg = envOr("XDG_RUNTIME_DIR"); !xdg.empty()) out.push_back(xdg + "/tunlab-service.sock");
  out.push_back("/tmp/tunlab-service.sock");
  return out;
}

util::Result<std::unique_ptr<Daemon>> Daemon::Connect(const std::string& socket_flag) {
  const std::vector<std::string> tried = SocketCandidates(socket_flag);
  std::string path;
  for (const auto& p : tried) {
    struct stat st {};
    // A directory we may not search hides the socket, but it is there.
    if (::stat(p.c_str(), &st) == 0 || errno == EACCES) {
      path = p;
      break;
    }
  }
  if (path.empty()) return util::Error::New(noDaemonText(tried));
  util::Result<int> fd = DialSocket(path);
  if (!fd) {
    const int* err = fd.Err().As<int>();
    if (err && (*err == ECONNREFUSED || *err == ENOENT)) return util::Error::New(noDaemonText({path}));
    return fd.Err();
  }
  auto d = std::unique_ptr<Daemon>(new Daemon());
  d->path_ = path;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) d->pid_ = cred.pid;
  // gRPC's event engine expects a non-blocking socket.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);  // a listing of many thousand tunnels
  d->channel_ = grpc::CreateCustomInsecureChannelFromFd("unix:" + path, *fd, args);
  d->control_ = ::TunlabService::NewStub(d->channel_);
  d->status_ = ::TunlabStatus::NewStub(d->channel_);
  return d;
}

util::Result<::DaemonStatus> Daemon::GetStatus() {
  auto ctx = CallContext();
  ::DaemonStatus st;
  if (grpc::Status s = status_->GetStatus(ctx.get(), ::Empty(), &st); !s.ok()) return CallError(s);
  return st;
}

util::Result<::TunnelList> Daemon::ListTunnels() {
  auto ctx = CallContext();
  ::TunnelList list;
  if (grpc::Status s = status_->ListTunnels(ctx.get(), ::Empty(), &list); !s.ok()) return CallError(s);
  return list;
}

util::Result<::MetricsText> Daemon::GetMetrics() {
  auto ctx = CallContext();
  ::MetricsText text;
  if (grpc::Status s = status_->GetMetrics(ctx.get(), ::Empty(), &text); !s.ok()) return CallError(s);
  return text;
}

std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::seconds limit) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  return ctx;
}

util::Error CallError(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return util::Errorf("the daemon closed the connection ({})", status.error_message());
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return util::Error::New("the daemon did not answer in time");
    case grpc::StatusCode::UNIMPLEMENTED:
      return util::Errorf("the daemon does not offer this ({}); is it an older version?", status.error_message());
    default:
      return util::Error::New(status.error_message());
  }
}

util::Result<const ::TunnelStatus*> FindTunnel(const ::TunnelList& list, const std::string& arg) {
  const bool numeric = !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    for (const auto& t : list.tunnels()) {
      if (std::to_string(t.tunnel().id()) == arg) return &t;
    }
  }
  const ::TunnelStatus* found = nullptr;
  int matches = 0;
  std::string ids;
  for (const auto& t : list.tunnels()) {
    if (t.tunnel().name() != arg) continue;
    found = &t;
    ++matches;
    ids += (ids.empty() ? "" : ", ") + std::to_string(t.tunnel().id());
  }
  if (matches == 0) {
    if (list.tunnels().empty()) return util::Errorf("no tunnel \"{}\" (the daemon has no tunnels; logged in?)", arg);
    return util::Errorf("no tunnel \"{}\"", arg);
  }
  if (matches > 1) return util::Errorf("\"{}\" names more than one tunnel (ids {}); give the id", arg, ids);
  return found;
}

bool UseColour() {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  return ::isatty(STDOUT_FILENO) == 1 && envOr("TERM") != "dumb";
}

std::string Paint(const char* sgr, const std::string& text) {
  if (!UseColour()) return text;
  return fmt::format("\033[{}m{}\033[0m", sgr, text);
}

std::string StateName(::Tunnel_State state) { return ::Tunnel_State_Name(state); }

std::string Duration(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

}  // namespace tunlab::cli
