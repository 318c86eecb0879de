// The Web UI's WebSocket: upgrade, password challenge, and afterwards the
// message connection that the OrvexRpcServer reads and writes from its own
// threads. All socket work runs on the connection's strand; Read and Write
// wait for it.
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <future>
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
  std::optional<std::string> Read() override {
    std::lock_guard rl(read_mu_);
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> result = done->get_future();
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::nullopt;
      asio::post(ex_, [self = this->shared_from_this(), done] { self->startRead(done); });
    }
    try {
      return result.get();
    } catch (const std::future_error&) {  // the I/O ended without an answer
      return std::nullopt;
    }
  }

  util::Error Write(std::string_view message) override {
    std::lock_guard wl(write_mu_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::Error::New("websocket: connection closed");
      asio::post(ex_, [self = this->shared_from_this(), data = std::string(message), done]() mutable {
        self->startWrite(std::move(data), done);
      });
    }
    try {
      const beast::error_code ec = result.get();
      return ec ? util::Error::New(ec.message()) : util::Error{};
    } catch (const std::future_error&) {
      return util::Error::New("websocket: connection closed");
    }
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    asio::post(ex_, [self = this->shared_from_this()] { self->closeNow(); });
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

  void startRead(const std::shared_ptr<std::promise<std::optional<std::string>>>& done) {
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this(), done](beast::error_code ec, std::size_t) {
      if (ec) {
        // The reader's end is the connection's end.
        self->Close();
        return done->set_value(std::nullopt);
      }
      done->set_value(beast::buffers_to_string(self->in_.data()));
    });
  }

  struct Outgoing {
    std::string data;
    std::size_t sent = 0;
    std::shared_ptr<std::promise<beast::error_code>> done;
  };

  void startWrite(std::string data, std::shared_ptr<std::promise<beast::error_code>> done) {
    writePiece(std::make_shared<Outgoing>(Outgoing{std::move(data), 0, std::move(done)}));
  }

  void writePiece(const std::shared_ptr<Outgoing>& out) {
    const std::size_t n = std::min(kWritePiece, out->data.size() - out->sent);
    const bool last = out->sent + n == out->data.size();
    armWriteLimit();
    ws_.async_write_some(last, asio::buffer(out->data.data() + out->sent, n),
                         [self = this->shared_from_this(), out, last](beast::error_code ec, std::size_t written) {
                           ++self->write_seq_;  // whatever the limit's timer does now is stale
                           self->write_timer_.cancel();
                           if (self->stalled_) ec = beast::error::timeout;
                           if (ec || last) return out->done->set_value(ec);
                           out->sent += written;
                           self->writePiece(out);
                         });
  }

  void armWriteLimit() {
    write_timer_.expires_after(state_->options.write_limit);
    write_timer_.async_wait([self = this->shared_from_this(), seq = ++write_seq_](beast::error_code ec) {
      if (!ec && seq == self->write_seq_) self->stall();
    });
  }

  // The client took nothing for the whole limit: the write in progress fails
  // and so does every later one.
  void stall() {
    if (std::exchange(stalled_, true)) return;
    state_->LogStalled("WebSocket", client_.remote);
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    closeNow();
  }

  void closeNow() {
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
  std::uint64_t write_seq_ = 0;  // on the strand, as is stalled_
  bool stalled_ = false;
  beast::flat_buffer in_;  // one read at a time: the handshake, then the reader

  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex mu_;  // guards closed_: nothing is started on a closed connection
  bool closed_ = false;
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
