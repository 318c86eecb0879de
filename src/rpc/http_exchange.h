// One HTTP/1.1 connection's request loop under the daemon's HTTP bounds,
// shared by the Web UI and the metrics listener.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "rpc/static_files.h"
#include "rpc/webui_limits.h"

namespace tunlab::rpc {

namespace beast = boost::beast;

// A request is read within kHttpRequestLimit with a body of at most
// kHttpBodyLimit; its answer is written a piece at a time, each piece within
// the write limit, so that a slow reader is served and one that takes nothing
// is dropped; then the connection waits for the next request unless the
// answer ends it. Everything runs on the stream's executor.
//
// The session (Derived, owned by a shared_ptr) decides what a request gets:
//   void handleRequest(HttpRequest req);  calls respond(), or takeStream()
//   bool stopping();                      true: read no further request
//   void writeStalled();                  a piece was not taken in time
template <class Derived, class Stream, class Response = HttpResponse>
class HttpExchange {
 protected:
  HttpExchange(Stream stream, std::chrono::milliseconds write_limit)
      : stream_(std::move(stream)), write_limit_(write_limit) {}

  Stream& stream() { return stream_; }
  // Waiting for a request (not in the middle of one).
  bool idle() const { return idle_; }

  void readRequest() {
    if (self().stopping()) return close();
    parser_.emplace();
    parser_->body_limit(kHttpBodyLimit);
    idle_ = true;
    lowest().expires_after(kHttpRequestLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [ref = self().shared_from_this()](beast::error_code ec, std::size_t) { ref->onRequest(ec); });
  }

  void respond(Response res) {
    response_ = std::move(res);
    serializer_.emplace(response_);
    writeSome();
  }

  // Hands the stream to another owner (a WebSocket upgrade); the exchange
  // does nothing with it afterwards.
  Stream takeStream() {
    taken_ = true;
    return std::move(stream_);
  }

  void close() {
    if (taken_) return;
    beast::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void onRequest(beast::error_code ec) {
    idle_ = false;
    if (ec) return close();
    lowest().expires_never();
    self().handleRequest(parser_->release());
  }

  void writeSome() {
    lowest().expires_after(write_limit_);
    http::async_write_some(stream_, *serializer_, [ref = self().shared_from_this()](beast::error_code ec, std::size_t) {
      ref->onWritten(ec);
    });
  }

  void onWritten(beast::error_code ec) {
    if (ec == beast::error::timeout) self().writeStalled();
    if (ec) return close();
    if (!serializer_->is_done()) return writeSome();
    lowest().expires_never();
    if (!response_.keep_alive()) return close();
    readRequest();
  }

  Stream stream_;
  const std::chrono::milliseconds write_limit_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::optional<http::response_serializer<typename Response::body_type>> serializer_;
  bool idle_ = false;
  bool taken_ = false;
};

}  // namespace tunlab::rpc
