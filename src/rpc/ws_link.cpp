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
      if (self->read_ == Read::kEnded) return self->reportEnd();
      self->on_message_ = std::move(on_message);
      self->read_ = Read::kIdle;
      self->readNext();
    });
  }

  void Resume() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->read_ != Read::kHeld) return;
      self->read_ = Read::kIdle;
      self->readNext();
    });
  }

  void AwaitRoom() override {
    if (t_delivering == this) return;
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return refusal_ || queued_ < kQueueLimit; });
  }

  util::Error Enqueue(std::string_view message, bool text) override {
    {
      std::lock_guard lk(mu_);
      if (refusal_) return util::Error::New(*refusal_);
      queued_ += message.size();
    }
    Outgoing out{std::string(message), text};
    // From inside the handler the executor is this thread's already: the
    // message starts out now, before the next read.
    if (t_delivering == this) {
      enqueue(std::move(out));
      return {};
    }
    // Deferred: from a task on one of the link's I/O threads the message goes
    // out from that thread once the task returns, without waking another;
    // from any other thread this is a post.
    asio::defer(ex_,
                [self = this->shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
    return {};
  }

  void Close() override {
    if (!refuseWrites({})) return;
    asio::post(ex_, [self = this->shared_from_this()] {
      self->local_ = true;
      self->endReading();
      self->closeAfterQueue();
    });
  }

  void CloseWith(std::uint16_t code, std::string reason) override {
    refuseWrites({});
    websocket::close_reason close;
    close.code = code;
    close.reason = std::move(reason);
    asio::post(ex_, [self = this->shared_from_this(), close] {
      if (!self->sendClose()) return;
      self->local_ = true;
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

  // Where reading stands.
  enum class Read {
    kNotStarted,  // Start has not run yet
    kIdle,        // free to read the next message
    kInFlight,    // a read is in flight
    kHeld,        // the handler holds reading back until Resume
    kPaused,      // waits until the peer has taken enough of what it was sent
    kEnded,       // the end has been reported, or is due once on_end_ is known
  };

  // Where writing and the socket's close stand.
  enum class Write {
    kIdle,                // nothing goes out
    kWriting,             // a message goes out in pieces; later ones wait in queue_
    kDraining,            // as kWriting, and the socket closes once queue_ is written
    kCloseBehindMessage,  // the close frame follows the message in flight; nothing after it
    kCloseCut,            // as kCloseBehindMessage, and the socket closes as that message ends
    kClosing,             // the close frame is on its way; nothing else goes out
    kDead,                // the socket is closed
  };

  // The watch over the piece in flight.
  enum class Watch {
    kOff,      // no timer wait pending
    kArmed,    // the timer waits
    kStalled,  // the peer took nothing for the whole limit
  };

  // ---- transitions of the write state, all in one place ----

  // Whether a message queued now may still go out.
  bool acceptsOutgoing() const {
    return write_ == Write::kIdle || write_ == Write::kWriting || write_ == Write::kDraining;
  }

  // No message is in flight any more (or none was): true when the next one
  // in queue_ is to go out now; otherwise writing has ended, and the socket
  // closes if that was due.
  bool continueWriting() {
    const bool closing = write_ == Write::kCloseBehindMessage || write_ == Write::kCloseCut ||
                         write_ == Write::kClosing;
    if (!queue_.empty() && !closing) {
      if (write_ == Write::kIdle) write_ = Write::kWriting;
      return true;
    }
    switch (write_) {
      case Write::kWriting:
        write_ = Write::kIdle;
        break;
      case Write::kCloseBehindMessage:
        write_ = Write::kClosing;
        break;
      case Write::kDraining:
      case Write::kCloseCut:
        closeNow();
        break;
      default:
        break;
    }
    return false;
  }

  // Close: what is queued goes out first (for at most the close limit),
  // then the socket closes.
  void closeAfterQueue() {
    switch (write_) {
      case Write::kWriting:
        write_ = Write::kDraining;
        return armCloseLimit();
      case Write::kCloseBehindMessage:
        write_ = Write::kCloseCut;
        return armCloseLimit();
      case Write::kDraining:
      case Write::kCloseCut:
        return armCloseLimit();
      default:
        return closeNow();
    }
  }

  // CloseWith: the queue is dropped and the close frame goes out, once;
  // false when the link is already past that.
  bool sendClose() {
    switch (write_) {
      case Write::kIdle:
        write_ = Write::kClosing;
        break;
      case Write::kWriting:
        write_ = Write::kCloseBehindMessage;
        break;
      case Write::kDraining:
        write_ = Write::kCloseCut;
        break;
      default:
        return false;
    }
    queue_.clear();
    return true;
  }

  bool socketDead() const { return write_ == Write::kDead; }

  // ---- reading ----

  void readNext() {
    if (read_ != Read::kIdle && read_ != Read::kPaused) return;
    {
      std::lock_guard lk(mu_);
      // Reading waits while the peer does not take what it was sent.
      if (queued_ >= kQueueLimit) {
        read_ = Read::kPaused;
        return;
      }
    }
    read_ = Read::kInFlight;
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->read_ == Read::kInFlight) self->read_ = Read::kIdle;
      if (ec) {
        if (ec == websocket::error::closed) self->peer_close_ = self->ws_.reason();
        self->error_ = ec.message();
        self->endReading();
        return self->Close();
      }
      if (self->read_ == Read::kEnded) return;
      LinkMessage msg{beast::buffers_to_string(self->in_.data()), self->ws_.got_text()};
      // One large message must not leave its size reserved for the link's life.
      if (self->in_.capacity() > kKeptReadBuffer) self->in_ = beast::flat_buffer();
      t_delivering = self.get();
      const bool more = self->on_message_(std::move(msg));
      t_delivering = nullptr;
      if (!more && self->read_ == Read::kIdle) self->read_ = Read::kHeld;
      self->readNext();
    });
  }

  // Tells the handlers, once, that nothing more comes, and lets go of them.
  void endReading() {
    if (std::exchange(read_, Read::kEnded) == Read::kEnded) return;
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

  // ---- writing ----

  void enqueue(Outgoing out) {
    if (!acceptsOutgoing()) return written(out.data.size());
    queue_.push_back(std::move(out));
    if (write_ == Write::kIdle) writeNext();
  }

  void writeNext() {
    if (!continueWriting()) return;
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
                           self->piece_started_.reset();
                           if (self->watch_ == Watch::kStalled) ec = beast::error::timeout;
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
      resume = read_ == Read::kPaused && queued_ < kQueueLimit;
    }
    space_.notify_all();
    if (resume) readNext();
  }

  void fail(beast::error_code ec) {
    refuseWrites(ec.message());
    if (error_.empty()) error_ = ec.message();
    closeNow();
  }

  // Refuses further writes and wakes waiting writers; false if already done.
  bool refuseWrites(const std::string& failure) {
    {
      std::lock_guard lk(mu_);
      if (refusal_) return false;
      refusal_ = failure.empty() ? "websocket: connection closed" : failure;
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
    if (watch_ == Watch::kOff) waitWriteLimit(o_.write_limit);
  }

  void waitWriteLimit(std::chrono::steady_clock::duration wait) {
    watch_ = Watch::kArmed;
    write_timer_.expires_after(wait);
    write_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->watch_ = Watch::kOff;
      if (ec || self->socketDead() || !self->piece_started_) return;
      const auto left = *self->piece_started_ + self->o_.write_limit - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return self->stall();
      self->waitWriteLimit(left);
    });
  }

  // The peer took nothing for the whole limit: the write in progress fails
  // and so does every later one.
  void stall() {
    watch_ = Watch::kStalled;
    if (o_.on_stall) o_.on_stall();
    fail(beast::error::timeout);
  }

  void closeNow() {
    write_ = Write::kDead;
    refuseWrites({});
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
  Read read_ = Read::kNotStarted;
  Write write_ = Write::kIdle;
  Watch watch_ = Watch::kOff;
  bool local_ = false;  // this side closed the link: its end reads so
  std::optional<websocket::close_reason> peer_close_;
  std::string error_;
  std::deque<Outgoing> queue_;
  std::optional<std::chrono::steady_clock::time_point> piece_started_;  // the piece in flight's start

  std::mutex mu_;
  std::condition_variable space_;       // queued_ fell, or writes are refused
  std::optional<std::string> refusal_;  // set once nothing more is queued: what writers are told
  std::size_t queued_ = 0;              // bytes queued and not yet written
};

}  // namespace

template <class Stream>
std::shared_ptr<MessageLink> NewWsLink(websocket::stream<Stream> ws, LinkOptions options) {
  return std::make_shared<WsLink<Stream>>(std::move(ws), std::move(options));
}

template std::shared_ptr<MessageLink> NewWsLink<PlainStream>(websocket::stream<PlainStream>, LinkOptions);
template std::shared_ptr<MessageLink> NewWsLink<TlsStream>(websocket::stream<TlsStream>, LinkOptions);

}  // namespace tunlab::rpc
