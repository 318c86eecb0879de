// The metrics listener's routes and its connections, bounded like the Web
// UI's: the same request and write limits and connection caps.
#include "metrics/listener.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "log/logger.h"
#include "net/host_port.h"
#include "rpc/http_exchange.h"
#include "rpc/static_files.h"
#include "rpc/webui_limits.h"
#include "util/thread_start.h"

namespace tunlab::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The headers every answer shares. The version and the keep-alive choice follow the request; the
// length is not set here but by Respond, once the body is final.
HttpResponse plain(const HttpRequest& req, http::status status, std::string body,
                   std::string_view type = "text/plain; charset=utf-8") {
  HttpResponse res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

// The value must be exactly the scheme, one space and the token: with a token of 8 bytes, 15 in
// all. The length is checked first because the comparison at the end reads token.size() bytes past
// the scheme.
bool tokenMatches(const HttpRequest& req, const std::string& token) {
  constexpr std::string_view kScheme = "Bearer ";
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  const std::string_view value = it->value();
  if (value.size() != kScheme.size() + token.size()) return false;
  // The scheme's name is case-insensitive; the token is compared in constant time.
  if (!beast::iequals(value.substr(0, kScheme.size()), kScheme)) return false;
  return CRYPTO_memcmp(value.data() + kScheme.size(), token.data(), token.size()) == 0;
}

// "gzip" among the codings, with a weight above 0 if one is given.
bool acceptsGzip(const HttpRequest& req) {
  const auto it = req.find(http::field::accept_encoding);
  if (it == req.end()) return false;
  // The first gzip entry decides. Other codings, "*" included, do not count, and such a client
  // gets the plain text.
  for (const auto& coding : http::ext_list(it->value())) {
    if (!beast::iequals(coding.first, "gzip")) continue;
    for (const auto& param : coding.second) {
      if (beast::iequals(param.first, "q")) {
        const std::string_view q = param.second;
        // The weight is not parsed as a number: "0" and "0.000" hold nothing but zeros and dots
        // and mean no, while "0.5" has another digit and means yes.
        return q.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    return true;
  }
  return false;
}

// An IPv4 address mapped into IPv6 is unwrapped first, since the IPv6 test knows only the IPv6
// loopback address.
bool loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace

// The checks run in a fixed order: token, path, method. Without a valid token every path gets the
// same 401, so the answer does not tell which paths exist. An empty token switches the check off.
HttpResponse Respond(const HttpRequest& req, const Exposition& metrics, const std::string& token) {
  const std::string path = rpc::RequestPath(req.target());
  HttpResponse res;
  if (!token.empty() && !tokenMatches(req, token)) {
    res = plain(req, http::status::unauthorized, "Unauthorized\n");
    res.set(http::field::www_authenticate, "Bearer");
  } else if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
    res = plain(req, http::status::not_found, "Not Found\n");
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res = plain(req, http::status::method_not_allowed, "Method Not Allowed\n");
    res.set(http::field::allow, "GET, HEAD");
  } else if (path == "/healthz") {
    const bool ok = metrics.Healthy();
    res = plain(req, ok ? http::status::ok : http::status::service_unavailable, ok ? "ok" : "main loop stalled\n");
  } else if (path == "/readyz") {
    Readiness r = metrics.Ready();
    res = plain(req, r.ready ? http::status::ok : http::status::service_unavailable, std::move(r.body),
                "application/json");
  } else {
    res = plain(req, http::status::ok, metrics.Text(), kContentType);
    // Set on the plain answer too, since the choice between the two forms depends on that request
    // header either way.
    res.set(http::field::vary, "Accept-Encoding");
    if (acceptsGzip(req)) {
      // Gzip returns an empty string when it fails; the plain text already in the body is then
      // sent as it is.
      if (std::string packed = Gzip(res.body()); !packed.empty()) {
        res.body() = std::move(packed);
        res.set(http::field::content_encoding, "gzip");
      }
    }
  }
  // The length is computed while the body is still there, so a HEAD answer announces the size a
  // GET would get. Clearing the body first would announce 0.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// A literal address is judged without a lookup. A name counts as loopback only if all its
// addresses are, because Start may listen on any one of them. The lookup blocks the caller.
bool IsLoopbackHost(const std::string& host) {
  // An empty host makes Start listen on all interfaces, so it is not loopback.
  if (host.empty()) return false;
  beast::error_code parse;
  const asio::ip::address literal = asio::ip::make_address(host, parse);
  if (!parse) return loopback(literal);
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  // Only the addresses matter here; the port "0" is a placeholder.
  auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return false;
  for (const auto& r : results) {
    if (!loopback(r.endpoint().address())) return false;
  }
  return true;
}

// ---- connections ---------------------------------------------------------------

class Session;

// Everything here is touched only on the listener's one I/O thread.
struct Listener::State {
  State(std::string t, const Exposition& m)
      : token(std::move(t)),
        metrics(m),
        acceptor(ioc),
        connections(std::make_shared<rpc::PeerQuota>(rpc::kHttpMaxConnections, rpc::kHttpMaxConnectionsPerPeer)) {}

  // Declared before the context: handlers destroyed with it still unregister.
  std::map<Session*, std::weak_ptr<Session>> open;
  // Must come before the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context ioc;
  const std::string token;
  // Not owned: the exposition has to outlive the I/O thread, which reads it for each request.
  const Exposition& metrics;
  tcp::acceptor acceptor;
  const std::shared_ptr<rpc::PeerQuota> connections;
  log::LoggerSourced log{"Service/Metrics"};
};

// One connection and its requests. It shares the state, so its destructor can still reach the map
// of open sessions, and it holds its quota slot for as long as it lives. The map has only a weak
// pointer to it and does not keep it alive.
class Session : public rpc::HttpExchange<Session, beast::tcp_stream, HttpResponse>,
                public std::enable_shared_from_this<Session> {
  using Exchange = rpc::HttpExchange<Session, beast::tcp_stream, HttpResponse>;
  friend Exchange;

 public:
  Session(std::shared_ptr<Listener::State> state, tcp::socket socket, std::unique_ptr<rpc::PeerQuota::Slot> slot)
      : Exchange(beast::tcp_stream(std::move(socket)), rpc::kHttpWriteLimit),
        state_(std::move(state)),
        slot_(std::move(slot)) {}
  ~Session() { state_->open.erase(this); }

  void Start() {
    // Done here and not in the constructor, where weak_from_this would still be empty because no
    // shared_ptr owns the object yet.
    state_->open[this] = weak_from_this();
    readRequest();
  }

  void Close() { close(); }

 private:
  // The exchange's hooks.
  void handleRequest(const HttpRequest& req) { respond(Respond(req, state_->metrics, state_->token)); }
  // The listener ends its sessions through Close, so this hook has nothing to report.
  static bool stopping() { return false; }
  static void writeStalled() {}

  std::shared_ptr<Listener::State> state_;
  std::unique_ptr<rpc::PeerQuota::Slot> slot_;
};

namespace {

// Keeps one accept pending at a time; the handler starts the next. The chain ends when the handler
// finds the acceptor closed, which is how Stop breaks it. A failed accept alone does not end it.
void accept(const std::shared_ptr<Listener::State>& state) {
  state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (!state->acceptor.is_open()) return;
    if (!ec) {
      beast::error_code rec;
      // Fails when the peer has already left. No slot is taken then, and the socket closes as it
      // goes out of scope.
      const tcp::endpoint remote = socket.remote_endpoint(rec);
      // A connection over a cap is closed before anything is read from it.
      if (auto slot = rec ? nullptr : state->connections->TryTake(rpc::PeerKey(remote.address()))) {
        std::make_shared<Session>(state, std::move(socket), std::move(slot))->Start();
      }
    }
    accept(state);
  });
}

}  // namespace

// ---- the listener --------------------------------------------------------------

std::unique_ptr<Listener> Listener::New(const config::Config& cfg, const Exposition& metrics) {
  log::LoggerSourced log("Service/Metrics");
  std::string listen, token;
  {
    // Held just for the two copies, since the host lookup further down may take long.
    std::shared_lock lk(cfg.Mutex());
    listen = cfg.MetricsListen;
    token = cfg.MetricsToken;
  }
  if (listen.empty()) return nullptr;
  std::string host, port;
  // The digits and the length are checked before std::stoi, which would throw on other text or on
  // a number too large for int. "65536" passes those checks and fails the range.
  const bool numeric = net::SplitHostPort(listen, host, port) && !port.empty() &&
                       port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
                       std::stoi(port) >= 1 && std::stoi(port) <= 65535;
  if (!numeric) {
    log.Error("指标接口监听地址 [{}] 无效, 将不会启动指标接口", listen);
    return nullptr;
  }
  // The host is looked up only when the token is empty; with a token any address is accepted.
  if (token.empty() && !IsLoopbackHost(host)) {
    log.Error("指标接口监听非本地地址 [{}] 时未配置 metrics_token, 将不会启动指标接口", listen);
    return nullptr;
  }
  return std::make_unique<Listener>(std::move(host), std::move(port), std::move(token), metrics);
}

Listener::Listener(std::string host, std::string port, std::string token, const Exposition& metrics)
    : host_(std::move(host)), port_(std::move(port)), state_(std::make_shared<State>(std::move(token), metrics)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  if (started_) return;
  // Set before anything can fail, so a second call does nothing even after a failed start.
  started_ = true;
  const std::string addr = net::JoinHostPort(host_, port_);
  tcp::resolver resolver(state_->ioc);
  beast::error_code ec;
  tcp::endpoint ep(tcp::v6(), 0);
  if (host_.empty()) {
    // The IPv6 wildcard address, which takes IPv4 connections as well once v6_only is switched off
    // below.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port_)));
  } else {
    auto results = resolver.resolve(host_, port_, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (!ec) {
      ep = results.begin()->endpoint();
      // A name is served on one of its addresses, IPv4 when it has one.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }
  // Each step runs only if those before it succeeded, so ec keeps the first error for the log. The
  // options are set before bind because they affect how the address is bound.
  tcp::acceptor& a = state_->acceptor;
  if (!ec) a.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // No thread has been started at this point, so a later Stop finds nothing to join.
  if (ec) {
    state_->log.Error("指标接口启动失败: listen {}: {}", addr, ec.message());
    beast::error_code ignored;
    a.close(ignored);
    return;
  }
  // Read while this thread still has the acceptor to itself.
  port_number_ = a.local_endpoint().port();
  // Queued before the thread starts: run returns at once when the context has no work.
  accept(state_);
  thread_ = std::jthread([state = state_] {
    util::NameThisThread("metrics-http");
    state->ioc.run();
  });
  state_->log.Info("指标接口已在 {} 启动", addr);
}

void Listener::Stop() {
  // Covers a listener never started, one that failed to start and one already stopped.
  if (!thread_.joinable()) return;
  // Closed on the I/O thread: the operations end with errors, nothing starts
  // another, and the thread's run returns once they have been handled.
  asio::post(state_->ioc, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    // A copy, because closing a session may destroy it, and its destructor erases its entry from
    // the map; that would break a loop over the map itself.
    const auto open = state->open;
    for (const auto& [p, weak] : open) {
      if (auto s = weak.lock()) s->Close();
    }
  });
  // After this the I/O thread no longer touches the state or the exposition, so the owner may
  // destroy them.
  thread_.join();
}

}  // namespace tunlab::metrics
