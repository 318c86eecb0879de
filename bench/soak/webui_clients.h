// Web UI clients of the soak, on the daemon's WebSocket after the password
// challenge: a healthy one that keeps StreamLog, StreamTunnels and
// StreamStats open, reads everything and makes a unary call every second,
// and a stalled one that opens the same streams over a socket with a small
// receive buffer and never reads again.
#pragma once

#include <utility>  // Boost 1.74's asio/awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client.h"
#include "transport.pb.h"
#include "util/error.h"

namespace tunlab::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WebSocket = beast::websocket::stream<tcp::socket>;

class WebUiClient final : public HealthyClient, public std::enable_shared_from_this<WebUiClient> {
 public:
  WebUiClient(asio::io_context& ioc, std::string name, SwitchPlan plan);

  // Connects to 127.0.0.1:port and proves the password; blocks.
  util::Error Connect(int port, const std::string& password);
  // Opens the streams and starts reading and calling on the io_context.
  void Start();

  // HealthyClient
  Tally& Received() override { return tally_; }
  std::string SwitchTunnel(std::int32_t id, bool enabled) override;
  void Stop() override;

 private:
  // Runs on the client's strand with the frame that ends the call.
  using Reply = std::function<void(const ::Mux&)>;

  // All of these run on the strand.
  void call(std::string_view method, std::string payload, Reply done);
  void send(std::string frame);
  void writeNext();
  void read();
  void onFrame(const ::Mux& frame);
  template <class Msg, class Fn>
  void onStream(const ::Mux& frame, std::string_view method, Fn&& fn);
  void scheduleCall(Clock::duration delay);
  void periodicCall();

  WebSocket ws_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::map<std::uint32_t, Reply> pending_;
  std::uint32_t next_id_ = 100;
  // When the periodic call now waiting for its answer was made.
  std::optional<Clock::time_point> waiting_since_;
  bool reported_late_ = false;
  bool stopping_ = false;
  Tally tally_;
};

// A client that stops reading: a socket whose receive buffer is small, so
// the daemon's writes to it back up after a few kilobytes.
class StalledWebUiClient {
 public:
  // Drops the previous connection, if any, connects anew and opens the streams.
  util::Error Open(int port, const std::string& password);
  void Close();
  // From another thread: ends an Open that waits on a daemon that does not
  // answer, and refuses later ones.
  void Abort();

 private:
  asio::io_context ioc_;  // never run: everything here is blocking
  std::unique_ptr<WebSocket> ws_;
  std::mutex fd_mu_;  // Abort only shuts the socket down, under the lock; Close forgets it first
  int fd_ = -1;
  bool aborted_ = false;
};

}  // namespace tunlab::soak
