// The relay dial, step by step on the caller's I/O context: TCP (through the
// dialler), an HTTP CONNECT when a proxy is set, TLS for "wss://", then the
// WebSocket upgrade. One deadline bounds every step after the TCP connect.
#include "rpc/remote_dial.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <variant>

#include "build_settings.h"
#include "net/host_port.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/strings.h"
#include "util/url.h"

namespace tunlab::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Url = util::ParsedUrl;

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && util::HexDigitValue(s[i + 1]) >= 0 && util::HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(util::HexDigitValue(s[i + 1]) * 16 + util::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// scheme://[userinfo@]host[:port][/path][?query]; the port defaults by scheme.
util::Result<Url> parseUrl(std::string_view text) {
  auto u = util::ParseUrl(text);
  if (!u && u.Err().Is(util::kErrUrlWithoutHost)) return util::Errorf("invalid URL \"{}\": missing host", text);
  if (!u) return util::Errorf("invalid URL \"{}\"", text);
  if (u->port.empty()) u->port = u->scheme == "wss" || u->scheme == "https" ? "443" : "80";
  return u;
}

std::string hostHeader(const Url& u) {
  const bool default_port = (u.scheme == "wss" && u.port == "443") || (u.scheme == "ws" && u.port == "80");
  return default_port ? u.UrlHost() : u.UrlHost() + ":" + u.port;
}

// Everything one dial needs, on the caller's context.
class Dial {
 public:
  // Options and the restart function are held by reference, so both must outlive Run.
  Dial(asio::io_context& ioc, const RelayDialOptions& o, const std::function<bool()>& restart, const util::Done* stop)
      : ioc_(ioc), o_(o), restart_(restart), stop_(stop) {}

  RelayDial Run() {
    auto relay = parseUrl(o_.url);
    if (!relay) return failed(relay.Err());
    if (relay->scheme != "ws" && relay->scheme != "wss") {
      return failed(util::Errorf("unsupported relay scheme \"{}\"", relay->scheme));
    }
    relay_ = *relay;
    auto stream = connect();
    if (!stream) return failed(stream.Err());
    if (relay_.scheme == "ws") return upgrade(websocket::stream<PlainStream>(std::move(*stream)));
    auto tls = secure(std::move(*stream));
    if (!tls) return failed(tls.Err());
    return upgrade(websocket::stream<TlsStream>(std::move(**tls)));
  }

 private:
  static RelayDial failed(util::Error err) { return RelayDial{nullptr, std::nullopt, std::move(err)}; }

  // Runs one asynchronous step to its end. A step the daemon's stop cut
  // short reports operation_aborted.
  template <class Start>
  beast::error_code step(Start&& start) {
    // An io_context that ran out of work stays stopped, and run() would return at once without a
    // restart. The function is therefore asked before every step, and false ends the dial before
    // the step begins.
    if (!restart_()) return asio::error::operation_aborted;
    // Shared with the handler, which may stay queued in the context after run() was stopped early
    // and this frame has gone.
    auto result = std::make_shared<std::optional<beast::error_code>>();
    start([result](beast::error_code ec, auto&&...) { *result = ec; });
    ioc_.run();
    // Still empty when run() returned without the handler having run, which counts as aborted.
    return result->value_or(asio::error::operation_aborted);
  }

  void armDeadline(PlainStream& s) {
    // A limit of zero or less sets no deadline.
    if (o_.handshake_limit.count() > 0) s.expires_after(o_.handshake_limit);
  }

  // A TCP connection to the relay, or through the proxy to it.
  util::Result<PlainStream> connect() {
    std::string proxy_url;
    if (o_.proxy) {
      auto p = o_.proxy(o_.url);
      if (!p) return p.Err();
      proxy_url = *p;
    }
    std::optional<Url> proxy;
    if (!proxy_url.empty()) {
      auto p = parseUrl(proxy_url);
      if (!p) return p.Err();
      if (p->scheme != "http") {
        return util::Errorf("proxy scheme \"{}\" is not supported for the remote-management link", p->scheme);
      }
      proxy = *p;
    }
    const Url& first = proxy ? *proxy : relay_;
    auto dialed = o_.dialer->DialContext(stop_, "tcp", net::JoinHostPort(first.host, first.port));
    if (!dialed) return dialed.Err();
    util::UniqueFd fd(*dialed);
    PlainStream stream(ioc_);
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    beast::error_code ec;
    stream.socket().assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.Get(), ec);
    if (ec) return util::Error::New(ec.message());
    fd.Release();  // the stream owns it now
    armDeadline(stream);
    if (proxy) {
      if (util::Error err = tunnel(stream, *proxy)) return err;
    }
    return stream;
  }

  // HTTP CONNECT through the proxy to the relay's host and port.
  util::Error tunnel(PlainStream& stream, const Url& proxy) {
    const std::string authority = net::JoinHostPort(relay_.host, relay_.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.userinfo.empty()) {
      const std::string plain = percentDecode(proxy.userinfo);
      req.set(http::field::proxy_authorization, "Basic " + util::Base64Encode(util::Bytes(plain.begin(), plain.end())));
    }
    if (auto ec = step([&](auto h) { http::async_write(stream, req, h); })) {
      return util::Errorf("proxy {}: {}", net::JoinHostPort(proxy.host, proxy.port), ec.message());
    }
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    if (auto ec = step([&](auto h) { http::async_read_header(stream, proxy_buffer_, parser, h); })) {
      return util::Errorf("proxy {}: {}", net::JoinHostPort(proxy.host, proxy.port), ec.message());
    }
    const unsigned status = parser.get().result_int();
    if (status / 100 != 2) {
      return util::Errorf("proxy {} refused the tunnel: {} {}", net::JoinHostPort(proxy.host, proxy.port), status,
                          std::string(parser.get().reason()));
    }
    return {};
  }

  util::Result<std::unique_ptr<TlsStream>> secure(PlainStream stream) {
    // Kept in a member as well as used here, because the SSL object goes on using the context and
    // upgrade() hands both to the link. The report's address is given to the configuration, so the
    // struct must not move.
    tls_ = std::make_shared<TlsContext>();
    net::ConfigureSslCtx(o_.tls, tls_->ctx.native_handle(), &tls_->report);
    auto tls = std::make_unique<TlsStream>(std::move(stream), tls_->ctx);
    SSL* s = tls->native_handle();
    beast::error_code not_ip;
    asio::ip::make_address(relay_.host, not_ip);
    const bool is_ip = !not_ip;
    // Server name indication carries DNS names only, so it is left out for an IP address.
    if (!is_ip) SSL_set_tlsext_host_name(s, relay_.host.c_str());
    // A valid chain alone would accept a certificate issued for some other host. This ties it to
    // the relay's name, or to its address when the URL gives one.
    if (o_.tls.VerifyPeer()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, relay_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, relay_.host.c_str(), 0);
      }
    }
    if (auto ec = step([&](auto h) { tls->async_handshake(ssl::stream_base::client, h); })) {
      // The verification report says why a certificate was turned down, so it is preferred to the
      // general handshake error.
      if (util::Error why = tls_->report.Take()) return util::Errorf("tls: {}", why);
      return util::Errorf("tls: {}", ec.message());
    }
    return tls;
  }

  template <class Stream>
  RelayDial upgrade(websocket::stream<Stream> ws) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();  // the stream's deadline bounds it
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, o_.subprotocol);
      for (const auto& [name, value] : o_.headers) req.set(name, value);
    }));
    websocket::response_type res;
    const beast::error_code ec = step([&](auto h) { ws.async_handshake(res, hostHeader(relay_), relay_.target, h); });
    if (ec && res.result_int() != 0 && res.result() != http::status::switching_protocols) {
      return RelayDial{nullptr, RelayRefusal{static_cast<int>(res.result_int()), res.body()}, {}};
    }
    if (ec) return failed(util::Errorf("websocket: {}", ec.message()));
    beast::get_lowest_layer(ws).expires_never();
    ws.binary(true);
    LinkOptions link = o_.link;
    link.keep_alive = tls_;
    return RelayDial{NewWsLink<Stream>(std::move(ws), std::move(link)), std::nullopt, {}};
  }

  asio::io_context& ioc_;
  const RelayDialOptions& o_;
  const std::function<bool()>& restart_;
  const util::Done* stop_;
  Url relay_;
  beast::flat_buffer proxy_buffer_;
  // The stream's TLS context and the report its verification writes to,
  // kept for as long as the link.
  struct TlsContext {
    ssl::context ctx{ssl::context::tls_client};
    net::TlsVerifyReport report;
  };
  std::shared_ptr<TlsContext> tls_;
};

}  // namespace

// Blocks the calling thread until the dial ends, running the given context for each step. The
// result holds a link, a refusal or an error.
RelayDial DialRelay(asio::io_context& ioc, const RelayDialOptions& options, const std::function<bool()>& restart,
                    const util::Done* stop) {
  return Dial(ioc, options, restart, stop).Run();
}

std::string RelayUrl(std::string url) {
  const char* env = std::getenv("TUNLAB_REMOTE_RELAY");
  // The argument wins, then a non-empty environment variable, then the built-in relay.
  if (url.empty()) url = env != nullptr && *env != '\0' ? std::string(env) : std::string(build::kRemoteRelay);
  const auto sep = url.find("://");
  const std::size_t host_start = sep == std::string::npos ? 0 : sep + 3;
  if (url.find('/', host_start) == std::string::npos) url += "/listen";
  return url;
}

}  // namespace tunlab::rpc
