// What the client commands share: finding the daemon's control socket,
// connecting to it (never starting a daemon, taking no lock, writing no
// file), calling it, and the exit statuses and output rules of the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "grpc_service.grpc.pb.h"
#include "status.grpc.pb.h"
#include "util/error.h"

namespace tunlab::cli {

struct ClientFlags;

// The exit status a client command's error asks for; without one it is 1.
struct ExitStatus {
  int code;
};
inline constexpr int kExitNotReady = 3;
util::Error NotReady(std::string text);
// A bad command line: the command's usage follows the message.
struct UsageError {};
util::Error Usage(std::string text);

// The socket paths to try, in order: --socket, else TUNLAB_SERVICE_SOCK,
// else those of the packaged unit and of scripts/run.
std::vector<std::string> SocketCandidates(const std::string& flag);

class Daemon {
 public:
  // Connects to the first candidate that exists; the error says which
  // paths were tried and how to start a daemon, or that the socket may not
  // be opened.
  static util::Result<std::unique_ptr<Daemon>> Connect(const std::string& socket_flag);

  ::TunlabService::Stub& Control() { return *control_; }
  ::TunlabStatus::Stub& Status() { return *status_; }
  const std::string& Path() const { return path_; }
  // The daemon's process as this process sees it; 0 when unknown (another
  // pid namespace).
  pid_t Pid() const { return pid_; }

  // One status call each, as the daemon answers it.
  util::Result<::DaemonStatus> GetStatus();
  util::Result<::TunnelList> ListTunnels();
  util::Result<::MetricsText> GetMetrics();

 private:
  std::string path_;
  pid_t pid_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::TunlabService::Stub> control_;
  std::unique_ptr<::TunlabStatus::Stub> status_;
};

// A connected stream socket to `path`, or why there is none.
util::Result<int> DialSocket(const std::string& path);

// Makes the call `ask` that stops the daemon, then waits up to 15 s until
// its process has ended (or, where it cannot be seen, its socket closed).
util::Error AskAndAwaitStop(Daemon& d, const std::function<grpc::Status()>& ask);

// A context with a deadline for a call that should answer at once.
std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::seconds limit = std::chrono::seconds(60));
// The daemon's refusal as an error (its own text, as it sent it).
util::Error CallError(const grpc::Status& status);

// Finds the tunnel an argument names: its id, else its name, which must be
// unique among the tunnels.
util::Result<const ::TunnelStatus*> FindTunnel(const ::TunnelList& list, const std::string& arg);

// Colour only on a terminal, and not when NO_COLOR is set.
bool UseColour();
std::string Paint(const char* sgr, const std::string& text);

// Tunnel.State and friends by their enumeration names.
std::string StateName(::Tunnel_State state);
// "3s", "4m05s", "2h03m", "5d02h".
std::string Duration(std::int64_t seconds);

}  // namespace tunlab::cli
