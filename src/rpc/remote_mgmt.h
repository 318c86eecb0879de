// The remote-management link: an outbound WebSocket to the service's relay,
// through which a controller on the service's web panel drives the daemon.
// The relay announces a controller with "NEW"; the controller answers a
// challenge, and its Mux frames then reach the OrvexRpcServer as a session
// of kind "remote-mgmt". Every binary message is sealed end to end with the
// remote-management key, which the relay never sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/config.h"
#include "log/logger.h"
#include "rpc/orvex_rpc_server.h"
#include "rpc/remote_dial.h"
#include "util/done.h"
#include "util/error.h"
#include "util/task_group.h"

namespace boost::asio {
class io_context;
}

namespace tunlab::rpc {

struct RemoteOptions {
  std::string relay_url;  // empty: RelayUrl()
  // The name the relay knows this machine by; empty: the host name.
  std::string identifier;
  // Limits of the link's writes, as for every transport.
  std::chrono::milliseconds write_limit{10000};
  // The API client's proxy choice, dial function and TLS policy; what is
  // not given is built from the configuration.
  net::ProxyFn proxy;
  std::shared_ptr<net::ApiDialer> dialer;
  std::optional<net::TlsConfig> tls;
};

class RemoteMgmtServer {
 public:
  // The dialler settings (proxy, dial function, TLS policy, handshake limit
  // from api_timeout) are read from `cfg` now. `rpc` and `cfg` must outlive
  // the server.
  RemoteMgmtServer(OrvexRpcServer& rpc, config::Config& cfg, RemoteOptions options = {});
  ~RemoteMgmtServer();
  RemoteMgmtServer(const RemoteMgmtServer&) = delete;
  RemoteMgmtServer& operator=(const RemoteMgmtServer&) = delete;

  // From now on runs one connection per connect request, one after another,
  // until Stop, on a task of the server's own that lives only while a
  // request is waiting or a connection runs: most daemons never use remote
  // management and keep no thread for it. Join waits for the task after Stop.
  void RunOnDemand();
  void Join();
  // Asks for a connection run; a request already waiting absorbs it.
  void Connect();
  // Asks for one after `delay`; nothing but Stop cancels it.
  void DelayedConnect(std::chrono::seconds delay);
  // Closes the current connection, if any, with status 1000; its run then
  // ends through the read error.
  void Disconnect();
  // The daemon stops: the task ends, the connection and its session end and
  // no request runs any more.
  void Stop();

  // How long until the earliest delayed request falls due, if one waits.
  std::optional<std::chrono::steady_clock::duration> NextDelayedConnect() const;
  // Whether a connection is open (after "远程管理连接成功", before its end).
  bool Connected() const;

 private:
  class Link;
  class RemoteSession;

  void run();
  void runConnection();
  void serveLink(const std::shared_ptr<Link>& link);
  void afterReadError(const LinkEnd& end);
  bool restartContext();
  void startTaskLocked();

  OrvexRpcServer& rpc_;
  config::Config& cfg_;
  const RemoteOptions options_;
  RelayDialOptions dial_;
  log::LoggerSourced log_{"Service/Remote"};

  std::unique_ptr<boost::asio::io_context> ioc_;
  util::Done stopC_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // the one waiting connect request
  std::multiset<std::chrono::steady_clock::time_point> delayed_;
  std::shared_ptr<Link> conn_;

  util::TaskGroup offers_;  // sessions waiting for the OrvexRpcServer to take them
  bool on_demand_ = false;
  bool task_running_ = false;  // until it has decided to end
  std::jthread task_;          // last: joined before the rest goes
};

}  // namespace tunlab::rpc
