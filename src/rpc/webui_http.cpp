// The Web UI's HTTP sessions: read a request, answer it from the app's files
// or pass a WebSocket request on, and keep the connection for the next one.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "rpc/webui_session.h"

namespace tunlab::rpc {

namespace {

namespace websocket = beast::websocket;

constexpr auto kRequestLimit = kHttpRequestLimit;
constexpr std::uint64_t kBodyLimit = kHttpBodyLimit;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(std::shared_ptr<WebUiState> state, Stream stream, Client client)
      : state_(std::move(state)), stream_(std::move(stream)), ex_(stream_.get_executor()), client_(std::move(client)) {}

  ~HttpSession() override { state_->Unregister(this); }

  // Called on the listener's strand; the session's work runs on its own.
  void Run() {
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->start(); });
  }

  void Shutdown(bool force) override {
    asio::post(ex_, [self = this->shared_from_this(), force] {
      self->stopping_ = true;
      if (force || self->idle_) self->close();
    });
  }

 private:
  void start() {
    if (!state_->Register(this, this->shared_from_this(), false)) return;
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestLimit);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    idle_ = true;
    beast::get_lowest_layer(stream_).expires_after(kRequestLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    idle_ = false;
    if (ec) return close();
    beast::get_lowest_layer(stream_).expires_never();
    HttpRequest req = parser_->release();
    if (RequestPath(req.target()) == kControlPath) return upgrade(std::move(req));
    respond(state_->files.Serve(req));
  }

  void upgrade(HttpRequest req) {
    if (!websocket::is_upgrade(req) || !state_->CheckOrigin(req, client_.remote)) {
      return respond(plain(req, http::status::forbidden, "Forbidden\n"));
    }
    std::unique_ptr<PeerQuota::Slot> slot = state_->pending->TryTake(client_.key);
    if (!slot) return respond(plain(req, http::status::service_unavailable, "Too many pending connections\n"));
    upgraded_ = true;
    RunWebSocket<Stream>(state_, std::move(stream_), std::move(req), std::move(client_), std::move(slot));
  }

  static HttpResponse plain(const HttpRequest& req, http::status status, std::string_view body) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = {body.data(), body.size()};
    res.prepare_payload();
    return res;
  }

  // Written a piece at a time, each with the write limit: a slow reader is
  // served, one that takes nothing is dropped.
  void respond(HttpResponse res) {
    response_ = std::move(res);
    serializer_.emplace(response_);
    writeSome();
  }

  void writeSome() {
    beast::get_lowest_layer(stream_).expires_after(state_->options.write_limit);
    http::async_write_some(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(beast::error_code ec) {
    if (ec == beast::error::timeout) state_->LogStalled("HTTP", client_.remote);
    if (ec) return close();
    if (!serializer_->is_done()) return writeSome();
    beast::get_lowest_layer(stream_).expires_never();
    if (!response_.keep_alive()) return close();
    readRequest();
  }

  void close() {
    if (upgraded_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  std::shared_ptr<WebUiState> state_;
  Stream stream_;
  // The stream's strand, kept apart: an upgrade moves the stream away.
  const asio::any_io_executor ex_;
  Client client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  std::optional<http::response_serializer<HttpResponse::body_type>> serializer_;
  bool idle_ = false;      // waiting for a request; on the strand
  bool stopping_ = false;  // on the strand
  bool upgraded_ = false;  // on the strand
};

}  // namespace

template <class Stream>
void RunHttpSession(std::shared_ptr<WebUiState> state, Stream stream, Client client) {
  std::make_shared<HttpSession<Stream>>(std::move(state), std::move(stream), std::move(client))->Run();
}

template void RunHttpSession<PlainStream>(std::shared_ptr<WebUiState>, PlainStream, Client);
template void RunHttpSession<TlsStream>(std::shared_ptr<WebUiState>, TlsStream, Client);

}  // namespace tunlab::rpc
