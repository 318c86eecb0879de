// The message link over a WebSocket. All socket work runs on the stream's
// executor: a read goes straight to the handler, writes wait in a queue and
// go out in pieces, and one timer watches every write.
#include "rpc/ws_link.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace tunlab::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kCloseWriteLimit = std::chrono::seconds(1);
// Messages go out in pieces of this size, each under the write limit, so a
// large one to a slow but reading peer is not cut off.
constexpr std::size_t kWritePiece = 64 * 1024;
constexpr std::string_view kClosedLocally = "connection closed";
// The read buffer kept between messages; a larger one is let go of.
constexpr std::size_t kKeptReadBuffer = 256 * 1024;

// The link whose handler this thread is running, if any: a write from there
// must not wait for the executor it is holding.
thread_local const void* t_delivering = nullptr;

template <class Stream>
class WsLink final : public MessageLink, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  WsLink(websocket::stream<Stream> ws, LinkOptions options)
      : ws_(std::move(ws)), ex_(ws_.get_executor()), close_timer_(ex_), write_timer_(ex_), o_(std::move(options)) {
    ws_.read_message_max(o_.message_limit);
  }

  void Start(Handler on_message, EndHandler on_end) override {
    asio::post(ex_, [self = this->shared_from_this(), on_message = std::move(on_message),
                     on_end = std::move(on_end)]() mutable {
      self->on_end_ = std::move(on_end);
      if (self->ended_) return self->reportEnd();
      self->on_message_ = std::move(on_message);
      self->readNext();
    });
  }

  void Resume() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (!std::exchange(self->held_, false)) return;
      self->readNext();
    });
  }

  void AwaitRoom() override {
    if (t_delivering == this) return;
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return closed_ || queued_ < kQueueLimit; });
  }

  util::Error Enqueue(std::string_view message, bool text) override {
    std::lock_guard lk(mu_);
    if (closed_) return util::Error::New(failure_.empty() ? "websocket: connection closed" : failure_);
    queued_ += message.size();
    // Deferred: from a handler on one of the link's I/O threads the message
    // goes out from that thread once the handler returns, without waking
    // another; from any other thread this is a post.
    asio::defer(ex_, [self = this->shared_from_this(), out = Outgoing{std::string(message), text}]() mutable {
      self->enqueue(std::move(out));
    });
    return {};
  }

  void Close() override {
    if (!markClosed({})) return;
    asio::post(ex_, [self = this->shared_from_this()] {
      self->local_ = true;
      self->endReading();
      if (!self->writing_) return self->closeNow();
      self->closing_ = true;
      self->armCloseLimit();
    });
  }

  void CloseWith(std::uint16_t code, std::string reason) override {
    markClosed({});
    websocket::close_reason close;
    close.code = code;
    close.reason = std::move(reason);
    asio::post(ex_, [self = this->shared_from_this(), close] {
      if (self->dead_ || std::exchange(self->close_sent_, true)) return;
      self->local_ = true;
      self->queue_.clear();
      self->armCloseLimit();
      self->ws_.async_close(close, [self](beast::error_code) { self->closeNow(); });
    });
  }

 private:
  struct Outgoing {
    std::string data;
    bool text = false;
    std::size_t sent = 0;
  };

  void readNext() {
    if (ended_ || held_ || reading_) return;
    {
      std::lock_guard lk(mu_);
      // Reading waits while the peer does not take what it was sent.
      paused_ = queued_ >= kQueueLimit;
      if (paused_) return;
    }
    reading_ = true;
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) {
        if (ec == websocket::error::closed) self->peer_close_ = self->ws_.reason();
        self->error_ = ec.message();
        self->endReading();
        return self->Close();
      }
      if (self->ended_) return;
      LinkMessage msg{beast::buffers_to_string(self->in_.data()), self->ws_.got_text()};
      // One large message must not leave its size reserved for the link's life.
      if (self->in_.capacity() > kKeptReadBuffer) self->in_ = beast::flat_buffer();
      t_delivering = self.get();
      const bool more = self->on_message_(std::move(msg));
      t_delivering = nullptr;
      if (!more) self->held_ = true;
      self->readNext();
    });
  }

  // Tells the handlers, once, that nothing more comes, and lets go of them.
  void endReading() {
    if (std::exchange(ended_, true)) return;
    on_message_ = nullptr;
    if (on_end_) reportEnd();
  }

  void reportEnd() {
    LinkEnd end;
    if (local_) {
      end.error = kClosedLocally;
    } else if (peer_close_) {
      end.peer_close = peer_close_;
    } else {
      end.error = error_.empty() ? std::string(kClosedLocally) : error_;
    }
    std::exchange(on_end_, nullptr)(end);
  }

  void enqueue(Outgoing out) {
    if (dead_ || close_sent_) return written(out.data.size());
    queue_.push_back(std::move(out));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || close_sent_) {
      writing_ = false;
      if (closing_) closeNow();
      return;
    }
    writing_ = true;
    auto out = std::make_shared<Outgoing>(std::move(queue_.front()));
    queue_.pop_front();
    ws_.text(out->text);
    writePiece(out);
  }

  void writePiece(const std::shared_ptr<Outgoing>& out) {
    const std::size_t n = std::min(kWritePiece, out->data.size() - out->sent);
    const bool last = out->sent + n == out->data.size();
    armWriteLimit();
    ws_.async_write_some(last, asio::buffer(out->data.data() + out->sent, n),
                         [self = this->shared_from_this(), out, last](beast::error_code ec, std::size_t written) {
                           self->piece_in_flight_ = false;
                           if (self->stalled_) ec = beast::error::timeout;
                           if (ec) return self->fail(ec);
                           out->sent += written;
                           if (!last) return self->writePiece(out);
                           self->written(out->data.size());
                           self->writeNext();
                         });
  }

  void written(std::size_t bytes) {
    bool resume = false;
    {
      std::lock_guard lk(mu_);
      queued_ -= bytes;
      resume = paused_ && queued_ < kQueueLimit;
    }
    space_.notify_all();
    if (resume) readNext();
  }

  void fail(beast::error_code ec) {
    markClosed(ec.message());
    if (error_.empty()) error_ = ec.message();
    closeNow();
  }

  // Refuses further writes and wakes waiting writers; false if already done.
  bool markClosed(const std::string& failure) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
      failure_ = failure;
    }
    space_.notify_all();
    return true;
  }

  void armCloseLimit() {
    close_timer_.expires_after(kCloseWriteLimit);
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  // One timer watches every write: it is armed when a write starts and it
  // is not running, and on expiry it only looks at how long the piece in
  // flight has taken, so back-to-back writes cost no timer work of their own.
  void armWriteLimit() {
    piece_started_ = std::chrono::steady_clock::now();
    piece_in_flight_ = true;
    if (!write_timer_armed_) waitWriteLimit(o_.write_limit);
  }

  void waitWriteLimit(std::chrono::steady_clock::duration wait) {
    write_timer_armed_ = true;
    write_timer_.expires_after(wait);
    write_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->dead_ || !self->piece_in_flight_) return;
      const auto left = self->piece_started_ + self->o_.write_limit - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return self->stall();
      self->waitWriteLimit(left);
    });
  }

  // The peer took nothing for the whole limit: the write in progress fails
  // and so does every later one.
  void stall() {
    if (std::exchange(stalled_, true)) return;
    if (o_.on_stall) o_.on_stall();
    fail(beast::error::timeout);
  }

  void closeNow() {
    dead_ = true;
    markClosed({});
    endReading();
    close_timer_.cancel();
    write_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<Stream> ws_;
  const asio::any_io_executor ex_;
  asio::steady_timer close_timer_;  // the last writes, or the closing handshake
  asio::steady_timer write_timer_;
  const LinkOptions o_;
  beast::flat_buffer in_;

  // On the executor.
  Handler on_message_;
  EndHandler on_end_;
  bool reading_ = false;  // a read is in flight
  bool held_ = false;     // the handler holds reading back
  bool ended_ = false;    // the end has been reported, or is due once on_end_ is known
  bool local_ = false;    // this side closed the link
  std::optional<websocket::close_reason> peer_close_;
  std::string error_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;     // a message is being written; later ones wait in queue_
  bool closing_ = false;     // close once the queue is written
  bool close_sent_ = false;  // a close frame is on its way: nothing else goes out
  bool dead_ = false;        // the socket is closed
  std::chrono::steady_clock::time_point piece_started_;
  bool piece_in_flight_ = false;
  bool write_timer_armed_ = false;
  bool stalled_ = false;

  std::mutex mu_;
  std::condition_variable space_;  // queued_ fell, or the link closed
  bool closed_ = false;            // nothing more is queued
  bool paused_ = false;            // reading waits for queued_ to fall
  std::size_t queued_ = 0;         // bytes queued and not yet written
  std::string failure_;            // why writing ended, when it failed
};

}  // namespace

template <class Stream>
std::shared_ptr<MessageLink> NewWsLink(websocket::stream<Stream> ws, LinkOptions options) {
  return std::make_shared<WsLink<Stream>>(std::move(ws), std::move(options));
}

template std::shared_ptr<MessageLink> NewWsLink<PlainStream>(websocket::stream<PlainStream>, LinkOptions);
template std::shared_ptr<MessageLink> NewWsLink<TlsStream>(websocket::stream<TlsStream>, LinkOptions);

}  // namespace tunlab::rpc
