// The Web UI's HTTP sessions: read a request, answer it from the app's files
// or pass a WebSocket request on, and keep the connection for the next one.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "rpc/http_exchange.h"
#include "rpc/webui_session.h"

namespace tunlab::rpc {

namespace {

namespace websocket = beast::websocket;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class HttpSession final : public Session,
                          public HttpExchange<HttpSession<Stream>, Stream>,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
  using Exchange = HttpExchange<HttpSession<Stream>, Stream>;
  friend Exchange;

 public:
  HttpSession(std::shared_ptr<WebUiState> state, Stream stream, Client client)
      : Exchange(std::move(stream), state->options.write_limit),
        state_(std::move(state)),
        ex_(this->stream().get_executor()),
        client_(std::move(client)) {}

  ~HttpSession() override { state_->Unregister(this); }

  // Called on the listener's strand; the session's work runs on its own.
  void Run() {
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->start(); });
  }

  void Shutdown(bool force) override {
    asio::post(ex_, [self = this->shared_from_this(), force] {
      self->stopping_ = true;
      if (force || self->idle()) self->close();
    });
  }

 private:
  void start() {
    if (!state_->Register(this, this->shared_from_this(), false)) return;
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(this->stream()).expires_after(kHttpRequestLimit);
      this->stream().async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                       if (!ec) self->readRequest();
                                     });
    } else {
      this->readRequest();
    }
  }

  // The exchange's hooks.
  void handleRequest(HttpRequest req) {
    if (RequestPath(req.target()) == kControlPath) return upgrade(std::move(req));
    this->respond(state_->files.Serve(req));
  }
  bool stopping() const { return stopping_; }
  void writeStalled() { state_->LogStalled("HTTP", client_.remote); }

  void upgrade(HttpRequest req) {
    if (!websocket::is_upgrade(req) || !state_->CheckOrigin(req, client_.remote)) {
      return this->respond(plain(req, http::status::forbidden, "Forbidden\n"));
    }
    std::unique_ptr<PeerQuota::Slot> slot = state_->pending->TryTake(client_.key);
    if (!slot) return this->respond(plain(req, http::status::service_unavailable, "Too many pending connections\n"));
    RunWebSocket<Stream>(state_, this->takeStream(), std::move(req), std::move(client_), std::move(slot));
  }

  static HttpResponse plain(const HttpRequest& req, http::status status, std::string_view body) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = {body.data(), body.size()};
    res.prepare_payload();
    return res;
  }

  std::shared_ptr<WebUiState> state_;
  // The stream's strand, kept apart: an upgrade moves the stream away.
  const asio::any_io_executor ex_;
  Client client_;
  bool stopping_ = false;  // on the strand
};

}  // namespace

template <class Stream>
void RunHttpSession(std::shared_ptr<WebUiState> state, Stream stream, Client client) {
  std::make_shared<HttpSession<Stream>>(std::move(state), std::move(stream), std::move(client))->Run();
}

template void RunHttpSession<PlainStream>(std::shared_ptr<WebUiState>, PlainStream, Client);
template void RunHttpSession<TlsStream>(std::shared_ptr<WebUiState>, TlsStream, Client);

}  // namespace tunlab::rpc
