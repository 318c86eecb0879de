// A WebSocket after its handshake, as a link for whole messages: each
// message read goes to one handler on the socket's executor (which may hold
// further reading back), and writes from any thread are queued for that
// executor, each bounded by a write limit. The Web UI's connections and the
// remote-management link both run over it.
#pragma once

#include <utility>  // before Asio, whose awaitable.hpp uses std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::rpc {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct LinkMessage {
  std::string data;
  bool text = false;
};

// How a link ended: the peer's close frame when the peer began the closing
// handshake, otherwise the error that ended it.
struct LinkEnd {
  std::optional<boost::beast::websocket::close_reason> peer_close;
  std::string error;
};

class MessageLink {
 public:
  // Receives each message in order on the link's executor. Returning false
  // holds reading back until Resume. The end comes through the other handler.
  using Handler = std::function<bool(LinkMessage)>;
  using EndHandler = std::function<void(const LinkEnd&)>;

  virtual ~MessageLink() = default;

  // Starts reading; both handlers run on the link's executor, never from
  // inside this call. Called once.
  virtual void Start(Handler on_message, EndHandler on_end) = 0;
  // Reading held back by the handler goes on. Any thread.
  virtual void Resume() = 0;
  // Waits while more than kQueueLimit bytes are queued, unless called on the
  // link's executor or once the link is closing. The write limit bounds the
  // wait, since a peer that takes nothing for that long is dropped.
  virtual void AwaitRoom() = 0;
  // Queues one whole message without waiting; an error once the link is
  // closing or closed.
  virtual util::Error Enqueue(std::string_view message, bool text = false) = 0;
  util::Error Write(std::string_view message, bool text = false) {
    AwaitRoom();
    return Enqueue(message, text);
  }
  // Later writes fail; what is queued still goes out for at most a second,
  // then the connection closes without a closing handshake.
  virtual void Close() = 0;
  // Later writes fail and what is queued is dropped; a close frame with
  // `code` and `reason` goes out (at most a second), then the connection
  // closes. The end reports the error "connection closed".
  virtual void CloseWith(std::uint16_t code, std::string reason) = 0;

  // Bytes queued for the peer beyond which writers wait and reading pauses.
  static constexpr std::size_t kQueueLimit = 1024 * 1024;
};

struct LinkOptions {
  // A peer that takes nothing of a message for this long is dropped.
  std::chrono::milliseconds write_limit{10000};
  std::size_t message_limit = 16 * 1024 * 1024;
  // Called once, on the link's executor, when the write limit dropped the peer.
  std::function<void()> on_stall;
  // Kept as long as the link: what its stream depends on (a TLS context).
  std::shared_ptr<void> keep_alive;
};

// Takes over a WebSocket whose handshake is done and that has no operation
// in progress.
template <class Stream>
std::shared_ptr<MessageLink> NewWsLink(boost::beast::websocket::stream<Stream> ws, LinkOptions options);

}  // namespace tunlab::rpc
