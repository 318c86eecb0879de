// The Web UI's WebSocket: upgrade, password challenge, and afterwards the
// message connection that the OrvexRpcServer is handed. All socket work runs
// on the connection's strand: each message read goes straight to the
// server's receiver, and writes are queued for the strand.
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <utility>

#include "rpc/webui_session.h"
#include "util/crypto.h"

namespace tunlab::rpc {

namespace {

namespace websocket = beast::websocket;

constexpr std::string_view kSubprotocol = "tunlab-launcher-grpc";
constexpr auto kCloseWriteLimit = std::chrono::seconds(1);
// An unauthenticated peer gets little memory; Mux frames may be larger.
constexpr std::size_t kAnswerLimit = 4096;
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
// Messages go out in pieces of this size, each under the write limit, so a
// large one to a slow but reading client is not cut off.
constexpr std::size_t kWritePiece = 64 * 1024;
// Bytes queued for a client beyond which writers wait and reading pauses.
constexpr std::size_t kQueueLimit = 1024 * 1024;

// The session whose receiver this thread is running, if any: a write from
// there must not wait for the strand it is holding.
thread_local const void* t_delivering = nullptr;

bool OffersSubprotocol(const HttpRequest& req) {
  auto it = req.find(http::field::sec_websocket_protocol);
  if (it == req.end()) return false;
  std::string_view list = it->value();
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

// Reads a string member of the answer into `field`; keys match without
// regard to case and null leaves the field alone, as a JSON decoder into a
// record does. False for a member of another type.
bool ReadMember(const nlohmann::json& obj, std::string_view key, std::string& field) {
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size() || !std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      continue;
    }
    if (v.is_null()) continue;
    if (!v.is_string()) return false;
    field = v.get<std::string>();
  }
  return true;
}

// 0 when the answer proves the password, otherwise the close status.
std::uint16_t CheckAnswer(const std::string& text, const std::string& challenge, const std::string& password) {
  std::string version = "zelk-1-challenge";
  std::string token = challenge;
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || !(answer.is_object() || answer.is_null())) return websocket::close_code::protocol_error;
  if (answer.is_object() && (!ReadMember(answer, "v", version) || !ReadMember(answer, "token", token))) {
    return websocket::close_code::protocol_error;
  }
  if (version != "zelk-1-response") return websocket::close_code::protocol_error;
  const util::Result<util::Bytes> proof = util::HexDecode(token);
  const util::Bytes expected = util::Hmac256(challenge, password);
  if (!proof || !util::ConstantTimeEqual(util::ToString(*proof), util::ToString(expected))) {
    return websocket::close_code::policy_error;
  }
  return 0;
}

template <class Stream>
class WsSession final : public Session,
                        public MessageConnection,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<WebUiState> state, Stream stream, Client client, std::unique_ptr<PeerQuota::Slot> pending)
      : state_(std::move(state)),
        ws_(std::move(stream)),
        ex_(ws_.get_executor()),
        timer_(ex_),
        write_timer_(ex_),
        client_(std::move(client)),
        pending_(std::move(pending)) {}

  ~WsSession() override { state_->Unregister(this); }

  void Run(HttpRequest req) {
    req_ = std::move(req);
    if (!state_->Register(this, this->shared_from_this(), false)) return closeNow();
    beast::get_lowest_layer(ws_).expires_never();
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws_.set_option(pmd);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();  // the timer below bounds it
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kAnswerLimit);
    ws_.set_option(
        websocket::stream_base::decorator([offered = OffersSubprotocol(req_)](websocket::response_type& res) {
          if (offered) res.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
    armTimer(state_->options.auth_limit);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  // Session
  void Shutdown(bool) override { Close(); }

  // MessageConnection
  bool Pushes() const override { return true; }

  void StartReading(Receiver deliver) override {
    asio::post(ex_, [self = this->shared_from_this(), deliver = std::move(deliver)]() mutable {
      if (self->ended_) return deliver(std::nullopt);
      self->deliver_ = std::move(deliver);
      self->readNext();
    });
  }

  // Queues the message for the strand. A writer waits only while more than
  // kQueueLimit bytes are queued; the write limit bounds that wait, since a
  // client that takes nothing for that long is dropped.
  util::Error Write(std::string_view message) override {
    std::unique_lock lk(mu_);
    if (t_delivering != this) space_.wait(lk, [&] { return closed_ || queued_ < kQueueLimit; });
    if (closed_) return util::Error::New(failure_.empty() ? "websocket: connection closed" : failure_);
    queued_ += message.size();
    asio::post(ex_, [self = this->shared_from_this(), data = std::string(message)]() mutable {
      self->enqueue(std::move(data));
    });
    return {};
  }

  // Later writes fail and the reader's end comes at once; what is queued
  // still goes out, for at most kCloseWriteLimit.
  void Close() override {
    if (!markClosed({})) return;
    asio::post(ex_, [self = this->shared_from_this()] {
      self->endReading();
      if (!self->writing_) return self->closeNow();
      self->closing_ = true;
      self->armTimer(kCloseWriteLimit);
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return closeNow();
    challenge_ = util::Base64Encode(util::RandomBytes(32));
    out_ = R"({"v":"zelk-1-challenge","token":")" + challenge_ + R"("})";
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t) { self->onAnswer(ec); });
    });
  }

  // A peer that has just guessed wrong waits before its answer is judged.
  void onAnswer(beast::error_code ec) {
    if (ec) return closeNow();
    answer_ = beast::buffers_to_string(in_.data());
    in_.clear();
    const auto wait = state_->throttle.Wait(client_.key, ProofThrottle::Clock::now());
    if (wait <= ProofThrottle::Clock::duration::zero()) return judge();
    timer_.expires_after(wait);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->judge();
    });
  }

  void judge() {
    const std::uint16_t status = CheckAnswer(answer_, challenge_, state_->password);
    if (status == websocket::close_code::policy_error) {
      state_->throttle.Failed(client_.key, ProofThrottle::Clock::now());
    }
    if (status != 0) return refuse(status);
    state_->throttle.Passed(client_.key);
    handOver();
  }

  void refuse(std::uint16_t status) {
    armTimer(kCloseWriteLimit);
    ws_.async_close(websocket::close_reason(status),
                    [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
  }

  void handOver() {
    timer_.cancel();
    pending_.reset();
    state_->HandOver(this);
    ws_.binary(true);
    ws_.read_message_max(kMessageLimit);
    state_->handoffs.Go([state = state_, self = this->shared_from_this()] {
      if (state->rpc.Incoming(OrvexRpcAddr{kPeerTrusted}, self)) self->Close();
    });
  }

  void armTimer(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  void readNext() {
    if (ended_) return;
    {
      std::lock_guard lk(mu_);
      // Reading waits while the client does not take its answers.
      paused_ = queued_ >= kQueueLimit;
      if (paused_) return;
    }
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->endReading();
        return self->Close();
      }
      if (self->ended_) return;
      t_delivering = self.get();
      self->deliver_(beast::buffers_to_string(self->in_.data()));
      t_delivering = nullptr;
      self->readNext();
    });
  }

  // Tells the receiver, once, that nothing more comes, and lets go of it.
  void endReading() {
    if (std::exchange(ended_, true)) return;
    if (Receiver deliver = std::exchange(deliver_, nullptr)) deliver(std::nullopt);
  }

  void enqueue(std::string data) {
    if (dead_) return;
    queue_.push_back(std::move(data));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (closing_) closeNow();
      return;
    }
    writing_ = true;
    writePiece(std::make_shared<Outgoing>(Outgoing{std::move(queue_.front()), 0}));
    queue_.pop_front();
  }

  struct Outgoing {
    std::string data;
    std::size_t sent = 0;
  };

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

  // One timer watches every write: it is armed when a write starts and it
  // is not running, and on expiry it only looks at how long the piece in
  // flight has taken, so back-to-back writes cost no timer work of their own.
  void armWriteLimit() {
    piece_started_ = std::chrono::steady_clock::now();
    piece_in_flight_ = true;
    if (!write_timer_armed_) waitWriteLimit(state_->options.write_limit);
  }

  void waitWriteLimit(std::chrono::steady_clock::duration wait) {
    write_timer_armed_ = true;
    write_timer_.expires_after(wait);
    write_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->dead_ || !self->piece_in_flight_) return;
      const auto left = self->piece_started_ + self->state_->options.write_limit - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return self->stall();
      self->waitWriteLimit(left);
    });
  }

  // The client took nothing for the whole limit: the write in progress fails
  // and so does every later one.
  void stall() {
    if (std::exchange(stalled_, true)) return;
    state_->LogStalled("WebSocket", client_.remote);
    fail(beast::error::timeout);
  }

  void closeNow() {
    dead_ = true;
    markClosed({});
    endReading();
    timer_.cancel();
    write_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<WebUiState> state_;
  websocket::stream<Stream> ws_;
  const asio::any_io_executor ex_;
  asio::steady_timer timer_;        // the handshake's limits and the wait after wrong passwords
  asio::steady_timer write_timer_;  // the write limit after the hand-over
  Client client_;
  std::unique_ptr<PeerQuota::Slot> pending_;
  HttpRequest req_;
  std::string challenge_;
  std::string out_;
  std::string answer_;
  beast::flat_buffer in_;  // one read at a time: the handshake, then the reader

  // On the strand.
  Receiver deliver_;
  bool ended_ = false;  // the receiver has had its end
  std::deque<std::string> queue_;
  bool writing_ = false;  // a message is being written; later ones wait in queue_
  bool closing_ = false;  // close once the queue is written
  bool dead_ = false;     // the socket is closed
  std::chrono::steady_clock::time_point piece_started_;
  bool piece_in_flight_ = false;
  bool write_timer_armed_ = false;
  bool stalled_ = false;

  std::mutex mu_;
  std::condition_variable space_;  // queued_ fell, or the connection closed
  bool closed_ = false;            // nothing more is queued
  bool paused_ = false;            // reading waits for queued_ to fall
  std::size_t queued_ = 0;         // bytes queued and not yet written
  std::string failure_;            // why writing ended, when it failed
};

}  // namespace

template <class Stream>
void RunWebSocket(std::shared_ptr<WebUiState> state, Stream stream, HttpRequest req, Client client,
                  std::unique_ptr<PeerQuota::Slot> pending) {
  std::make_shared<WsSession<Stream>>(std::move(state), std::move(stream), std::move(client), std::move(pending))
      ->Run(std::move(req));
}

template void RunWebSocket<PlainStream>(std::shared_ptr<WebUiState>, PlainStream, HttpRequest, Client,
                                        std::unique_ptr<PeerQuota::Slot>);
template void RunWebSocket<TlsStream>(std::shared_ptr<WebUiState>, TlsStream, HttpRequest, Client,
                                      std::unique_ptr<PeerQuota::Slot>);

}  // namespace tunlab::rpc
