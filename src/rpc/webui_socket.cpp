// The Web UI's WebSocket: upgrade, password challenge, and afterwards the
// message connection that the OrvexRpcServer is handed, a message link over
// the socket. The handshake runs on the connection's strand.
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "rpc/webui_session.h"
#include "rpc/ws_link.h"
#include "util/crypto.h"

namespace tunlab::rpc {

namespace {

namespace websocket = beast::websocket;

constexpr std::string_view kSubprotocol = "tunlab-launcher-grpc";
constexpr auto kCloseWriteLimit = std::chrono::seconds(1);
// An unauthenticated peer gets little memory; Mux frames may be larger.
constexpr std::size_t kAnswerLimit = 4096;
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

bool offersSubprotocol(const HttpRequest& req) {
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
bool readMember(const nlohmann::json& obj, std::string_view key, std::string& field) {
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

}  // namespace

std::uint16_t CheckAnswer(const std::string& text, const std::string& challenge, const std::string& password) {
  std::string version = "zelk-1-challenge";
  std::string token = challenge;
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || !(answer.is_object() || answer.is_null())) return websocket::close_code::protocol_error;
  if (answer.is_object() && (!readMember(answer, "v", version) || !readMember(answer, "token", token))) {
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

namespace {

template <class Stream>
class WsSession final : public Session,
                        public MessageConnection,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<WebUiState> state, Stream stream, Client client, std::unique_ptr<PeerQuota::Slot> pending)
      : state_(std::move(state)),
        ws_(std::move(stream)),
        timer_(ws_.get_executor()),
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
        websocket::stream_base::decorator([offered = offersSubprotocol(req_)](websocket::response_type& res) {
          if (offered) res.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
    armTimer(state_->options.auth_limit);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  // Session
  void Shutdown(bool) override { Close(); }

  // MessageConnection, once handed over: the link does the work.
  bool Pushes() const override { return true; }

  // Both link handlers need the one receiver, hence the shared pointer. Returning true keeps the
  // link reading, and nullopt tells the receiver that the connection has ended, without the
  // reason.
  void StartReading(Receiver deliver) override {
    auto shared = std::make_shared<Receiver>(std::move(deliver));
    link_->Start(
        [shared](LinkMessage m) {
          (*shared)(std::move(m.data));
          return true;
        },
        [shared](const LinkEnd&) { (*shared)(std::nullopt); });
  }

  // Valid only after the hand-over, as link_ is null before it.
  util::Error Write(std::string_view message) override { return link_->Write(message); }

  // From any thread: the link is set on the strand.
  void Close() override {
    // Uses the timer's executor because ws_ may already have been moved into the link.
    asio::post(timer_.get_executor(), [self = this->shared_from_this()] {
      if (self->link_) return self->link_->Close();
      self->closeNow();
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return closeNow();
    challenge_ = util::Base64Encode(util::RandomBytes(32));
    // Base64 has no characters that JSON must escape, so the text can be joined directly. out_ is
    // a member because the asynchronous write does not copy its buffer.
    out_ = R"({"v":"zelk-1-challenge","token":")" + challenge_ + R"("})";
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t) { self->onAnswer(ec); });
    });
  }

  // A right answer is let in at once. A wrong one is refused only after the
  // peer's wait, and its connection keeps its pending place until then: a
  // guesser gets as many guesses per wait as it may hold places, while the
  // user's own connection beside it is not held back.
  void onAnswer(beast::error_code ec) {
    if (ec) return closeNow();
    const std::uint16_t status = CheckAnswer(beast::buffers_to_string(in_.data()), challenge_, state_->password);
    in_.clear();
    if (status == 0) {
      state_->throttle.Passed(client_.key);
      return handOver();
    }
    if (status != websocket::close_code::policy_error) return refuse(status);
    timer_.expires_after(state_->throttle.Failed(client_.key, ProofThrottle::Clock::now()));
    timer_.async_wait([self = this->shared_from_this(), status](beast::error_code ec) {
      if (!ec) self->refuse(status);
    });
  }

  void refuse(std::uint16_t status) {
    // Bounds the closing handshake, so a peer that never answers the close frame is cut off after
    // a second.
    armTimer(kCloseWriteLimit);
    ws_.async_close(websocket::close_reason(status),
                    [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
  }

  void handOver() {
    timer_.cancel();
    pending_.reset();
    state_->HandOver(this);
    ws_.binary(true);
    LinkOptions options;
    options.write_limit = state_->options.write_limit;
    options.message_limit = kMessageLimit;
    options.on_stall = [state = state_, remote = client_.remote] { state->LogStalled("WebSocket", remote); };
    link_ = NewWsLink<Stream>(std::move(ws_), std::move(options));
    util::Error refused = state_->handoffs.Go([state = state_, self = this->shared_from_this()] {
      if (state->rpc.Incoming(OrvexRpcAddr{kPeerTrusted}, self)) self->Close();
    });
    if (refused) {
      state_->log.Error("无法接受 WebSocket 连接 ({}): {}", EndpointText(client_.remote), refused);
      Close();
    }
  }

  void armTimer(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  // Before the hand-over only.
  void closeNow() {
    // A timer handler already queued when the hand-over cancelled the timer still runs without an
    // error; it must not touch the moved-from ws_.
    if (link_) return;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Pending operations now finish with an error and release their references, which lets the
    // destructor unregister the session.
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<WebUiState> state_;
  websocket::stream<Stream> ws_;  // moved into link_ at the hand-over
  asio::steady_timer timer_;      // the handshake's limits and the wait after a wrong password
  Client client_;
  std::unique_ptr<PeerQuota::Slot> pending_;
  HttpRequest req_;
  std::string challenge_;
  std::string out_;
  beast::flat_buffer in_;
  std::shared_ptr<MessageLink> link_;  // set on the strand at the hand-over, before anyone else sees it
};

}  // namespace

template <class Stream>
void RunWebSocket(std::shared_ptr<WebUiState> state, Stream stream, HttpRequest req, Client client,
                  std::unique_ptr<PeerQuota::Slot> pending) {
  std::make_shared<WsSession<Stream>>(std::move(state), std::move(stream), std::move(client), std::move(pending))
      ->Run(std::move(req));
}

// The template's body is visible only in this source file, so each stream type used elsewhere
// needs an instantiation here to link.
template void RunWebSocket<PlainStream>(std::shared_ptr<WebUiState>, PlainStream, HttpRequest, Client,
                                        std::unique_ptr<PeerQuota::Slot>);
template void RunWebSocket<TlsStream>(std::shared_ptr<WebUiState>, TlsStream, HttpRequest, Client,
                                      std::unique_ptr<PeerQuota::Slot>);

}  // namespace tunlab::rpc
