// The Web UI server: HTTP or HTTPS with two routes, the embedded app's files
// and the WebSocket "/launcher/control", whose clients prove the Web UI
// password before their connection is handed to the OrvexRpcServer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "embed/file_set.h"
#include "rpc/orvex_rpc_server.h"
#include "rpc/webui_limits.h"

namespace boost::asio::ssl {
class context;
}

namespace tunlab::rpc {

struct WebUiOptions {
  // The app's files; nothing means the embedded "webui" tree.
  std::optional<embed::FileSet> files;
  // A WebSocket client that has not proved the password by then is dropped,
  // and at most this many may be proving it at once: an unauthenticated
  // peer cannot hold connections open for ever.
  std::chrono::milliseconds auth_limit{30000};
  std::size_t max_pending_auth = 64;
  // ...and at most this many from one peer address (one IPv6 /64), so that
  // one host cannot take every place. Over either cap the upgrade gets 503.
  std::size_t max_pending_per_peer = 8;
  // Open connections, HTTP or WebSocket, before and after the hand-over,
  // overall and per peer address; a connection over a cap is closed as soon
  // as it is accepted.
  std::size_t max_connections = kHttpMaxConnections;
  std::size_t max_connections_per_peer = kHttpMaxConnectionsPerPeer;
  // A client that takes no bytes of a response or of a WebSocket message for
  // this long (a suspended tab, a lost network) is disconnected, so that it
  // holds up no writer: the one write fails and the connection ends.
  std::chrono::milliseconds write_limit = kHttpWriteLimit;
  // The n-th wrong password in a row from one peer address is refused no
  // sooner than proof_delay * 2^(n-1), at most proof_delay_max, after it was
  // judged, and its connection keeps its pending place until then. A correct
  // proof is let in at once and clears the count.
  std::chrono::milliseconds proof_delay{500};
  std::chrono::milliseconds proof_delay_max{30000};
  // Threads running the server's I/O. Control calls whose handlers never
  // block run on them, inside the read of their frame; every other call has
  // a thread of its own, so one is enough for the app's few connections.
  int io_threads = 1;
};

class WebUiState;

class WebUiServer {
 public:
  WebUiServer(OrvexRpcServer& rpc, config::Config& cfg, std::string addr, std::string password,
              std::shared_ptr<boost::asio::ssl::context> tls, WebUiOptions options);
  // Closes every connection, handed over or not. Destroy the OrvexRpcServer
  // that took connections from this server first.
  ~WebUiServer();
  WebUiServer(const WebUiServer&) = delete;
  WebUiServer& operator=(const WebUiServer&) = delete;

  // Listens and serves on threads of its own. A listener that cannot be
  // opened leaves the server idle, silently.
  void Start();
  // Stops listening, lets requests in progress finish for up to a second,
  // then closes what is left. Connections already handed over stay open.
  void Stop();

  const std::string& Addr() const { return addr_; }
  bool Tls() const { return tls_ != nullptr; }

 private:
  class Listener;

  std::string addr_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<WebUiState> state_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<void> work_;  // keeps the I/O threads running between operations
  std::vector<std::jthread> threads_;
  bool started_ = false;
  bool stopped_ = false;
};

// Null when the configuration switches the Web UI off or is unusable; the
// reason is logged under "Service/WebUI".
std::unique_ptr<WebUiServer> NewWebUiServer(OrvexRpcServer& rpc, config::Config& cfg, WebUiOptions options = {});

// The origin's host part ("host:port" as written) or the parser's complaint.
util::Result<std::string> OriginHost(std::string_view origin);

}  // namespace tunlab::rpc
