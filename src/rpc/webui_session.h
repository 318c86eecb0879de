// Inside the Web UI server: the state its connections share and the two
// kinds of connection, an HTTP session and a WebSocket, each over plain TCP
// or TLS, on a strand of its own when more than one I/O thread runs them.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "log/logger.h"
#include "rpc/orvex_rpc_server.h"
#include "rpc/static_files.h"
#include "rpc/webui_limits.h"
#include "rpc/webui_server.h"
#include "rpc/ws_link.h"
#include "util/task_group.h"

namespace tunlab::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kControlPath = "/launcher/control";

// What the server can ask of a live connection when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Gracefully: an idle connection closes now, a busy one after its
  // response. Forced: closes now.
  virtual void Shutdown(bool force) = 0;
};

// An accepted connection's peer and its place under the connection caps,
// which it keeps through the upgrade until it ends.
struct Client {
  tcp::endpoint remote;
  asio::ip::address key;  // PeerKey of the remote address
  std::unique_ptr<PeerQuota::Slot> slot;
};

class WebUiState {
 public:
  WebUiState(OrvexRpcServer& rpc, config::Config& cfg, std::string password, WebUiOptions options, StaticFiles files);

  // Tracks a connection for Stop; false once the server stops, and the
  // connection then closes itself. Handed-over connections are closed only
  // when the server is destroyed.
  bool Register(Session* s, const std::shared_ptr<Session>& ref, bool handed_over);
  void Unregister(Session* s);
  void HandOver(Session* s);

  // Closes open connections (Stop: not the handed-over ones) and waits up to
  // `limit` for the graceful ones to end.
  void ShutdownSessions(std::chrono::milliseconds limit);
  void CloseHandedOver();

  // Whether a WebSocket request's Origin may connect; logs a rejection.
  bool CheckOrigin(const HttpRequest& req, const tcp::endpoint& remote);
  // Where a new connection's handlers run: a strand of its own, unless one
  // I/O thread runs every handler in turn anyway.
  asio::any_io_executor ConnectionExecutor();

  // The one warning for a client dropped because it stopped taking data.
  void LogStalled(std::string_view transport, const tcp::endpoint& remote);

  asio::io_context ioc;
  OrvexRpcServer& rpc;
  config::Config& cfg;
  const std::string password;
  const WebUiOptions options;
  const StaticFiles files;
  // Places for open connections, and for WebSocket clients that have not yet
  // proved the password (released when they have, or when they end).
  const std::shared_ptr<PeerQuota> connections;
  const std::shared_ptr<PeerQuota> pending;
  ProofThrottle throttle;
  log::LoggerSourced log{"Service/WebUI"};
  // Offers to the OrvexRpcServer wait until its serve loop takes them.
  util::TaskGroup handoffs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Session*, std::weak_ptr<Session>> open_;
  std::map<Session*, std::weak_ptr<Session>> handed_;
};

// "ip:port", "[v6]:port".
std::string EndpointText(const tcp::endpoint& ep);

// Serves HTTP requests on an accepted connection (after the TLS handshake).
template <class Stream>
void RunHttpSession(std::shared_ptr<WebUiState> state, Stream stream, Client client);

// Judges the peer's answer to `challenge`: 0 when it proves the password,
// otherwise the WebSocket close status to end the connection with.
std::uint16_t CheckAnswer(const std::string& text, const std::string& challenge, const std::string& password);

// Upgrades a checked request to a WebSocket, runs the password challenge and
// hands the connection to the OrvexRpcServer.
template <class Stream>
void RunWebSocket(std::shared_ptr<WebUiState> state, Stream stream, HttpRequest req, Client client,
                  std::unique_ptr<PeerQuota::Slot> pending);

}  // namespace tunlab::rpc
