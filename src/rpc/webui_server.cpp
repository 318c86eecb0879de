// Creation rules, listener and lifetime of the Web UI server, and the state
// its connections share.
#include "rpc/webui_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>

#include "build_settings.h"
#include "config/files.h"
#include "embed/resources.h"
#include "metrics/counters.h"
#include "net/host_port.h"
#include "rpc/webui_session.h"
#include "util/version.h"

namespace tunlab::rpc {

namespace {

// How long open sessions get to finish by themselves at stop before they are closed by force.
constexpr auto kGracefulStop = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// The certificate chain and key from their PEM texts, or why they do not pair.
util::Result<std::shared_ptr<asio::ssl::context>> loadKeyPair(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return util::Errorf("tls: failed to find any PEM data in certificate input ({})", ec.message());
  ctx->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) return util::Errorf("tls: failed to find any PEM data in key input ({})", ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return util::Error::New("tls: private key does not match public key");
  }
  return ctx;
}

std::string badOrigin(std::string_view origin, std::string_view why) {
  return fmt::format("parse \"{}\": {}", origin, why);
}

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The port after the host, if any, must be digits.
bool validPort(std::string_view host) {
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return true;
  return std::all_of(host.begin() + static_cast<long>(colon) + 1, host.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

util::Result<tcp::endpoint> listenEndpoint(asio::io_context& ioc, const std::string& addr) {
  std::string host, port;
  if (!net::SplitHostPort(addr, host, port) || port.empty()) {
    return util::Errorf("address {}: missing port in address", addr);
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return util::Error::New(ec ? ec.message() : "no address");
  // A name is served on one of its addresses, IPv4 when it has one.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

util::Result<std::string> OriginHost(std::string_view origin) {
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return util::Error::New(badOrigin(origin, "net/url: invalid control character in URL"));
    }
  }
  std::string_view rest = origin.substr(0, origin.find('#'));
  std::size_t i = 0;
  while (i < rest.size() && schemeChar(rest[i], i == 0)) ++i;
  const bool has_scheme = i < rest.size() && rest[i] == ':';
  if (has_scheme && i == 0) return util::Error::New(badOrigin(origin, "missing protocol scheme"));
  if (!has_scheme && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return util::Error::New(badOrigin(origin, "first path segment in URL cannot contain colon"));
  }
  if (has_scheme) rest.remove_prefix(i + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!validPort(host)) {
    return util::Error::New(
        badOrigin(origin, fmt::format("invalid port \"{}\" after host", host.substr(host.rfind(':')))));
  }
  return std::string(host);
}

// A dual-stack listener sees IPv4 clients as mapped IPv6 addresses; they are written in their IPv4
// form.
std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return net::JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

// ---- shared state ------------------------------------------------------------

WebUiState::WebUiState(OrvexRpcServer& r, config::Config& c, std::string pass, WebUiOptions o, StaticFiles f)
    : ioc(std::max(1, o.io_threads)),
      rpc(r),
      cfg(c),
      password(std::move(pass)),
      options(std::move(o)),
      files(std::move(f)),
      connections(std::make_shared<PeerQuota>(options.max_connections, options.max_connections_per_peer)),
      pending(std::make_shared<PeerQuota>(options.max_pending_auth, options.max_pending_per_peer)),
      throttle(options.proof_delay, options.proof_delay_max) {}

// Once stopping, new sessions are refused, and the caller must then drop the session without
// starting it. A handed-over session is still recorded, so that CloseHandedOver can reach it
// later.
bool WebUiState::Register(Session* s, const std::shared_ptr<Session>& ref, bool handed_over) {
  std::lock_guard lk(mu_);
  if (stopping_ && !handed_over) return false;
  (handed_over ? handed_ : open_)[s] = ref;
  return true;
}

// Runs from a session's destructor, when its weak reference can no longer be locked; this is why
// the maps are keyed by raw pointer. Erasing from the map that does not hold the session does
// nothing. The notification wakes ShutdownSessions, which waits for open_ to empty.
void WebUiState::Unregister(Session* s) {
  std::lock_guard lk(mu_);
  open_.erase(s);
  handed_.erase(s);
  cv_.notify_all();
}

// From here on ShutdownSessions neither waits for the session nor closes it. The reference moves
// between the maps under one lock, so the session is never missing from both.
void WebUiState::HandOver(Session* s) {
  std::lock_guard lk(mu_);
  if (auto it = open_.find(s); it != open_.end()) {
    handed_[s] = it->second;
    open_.erase(it);
  }
  cv_.notify_all();
}

namespace {
void shutdownAll(const std::map<Session*, std::weak_ptr<Session>>& sessions, bool force) {
  for (const auto& [p, weak] : sessions) {
    if (auto s = weak.lock()) s->Shutdown(force);
  }
}
}  // namespace

void WebUiState::ShutdownSessions(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  auto open = open_;
  lk.unlock();
  shutdownAll(open, false);
  lk.lock();
  if (cv_.wait_for(lk, limit, [&] { return open_.empty(); })) return;
  open = open_;
  lk.unlock();
  shutdownAll(open, true);
}

void WebUiState::CloseHandedOver() {
  std::unique_lock lk(mu_);
  auto handed = handed_;
  lk.unlock();
  shutdownAll(handed, true);
}

asio::any_io_executor WebUiState::ConnectionExecutor() {
  if (options.io_threads <= 1) return ioc.get_executor();
  return asio::make_strand(ioc);
}

void WebUiState::LogStalled(std::string_view transport, const tcp::endpoint& remote) {
  log.Warn("客户端长时间未接收数据, 已断开连接 ({} {})", transport, EndpointText(remote));
  metrics::CountSlowClientDropped(metrics::Transport::kWebUi);
}

bool WebUiState::CheckOrigin(const HttpRequest& req, const tcp::endpoint& remote) {
  std::string mode;
  {
    // Held just for the copy, so parsing and logging below do not block a configuration change.
    std::shared_lock lk(cfg.Mutex());
    mode = cfg.WebUiOriginMode;
  }
  if (mode == "any") return true;
  auto origin = req.find(http::field::origin);
  // Browsers send Origin with a WebSocket handshake; a request without one comes from some other
  // kind of client and is let through.
  if (origin == req.end()) return true;
  util::Result<std::string> host = OriginHost(origin->value());
  if (!host) {
    log.Warn("Web UI Origin 解析失败: {}", host.Err().Text());
    return false;
  }
  // The page came from this server itself. The texts must match exactly, port included, so the
  // same host on another port is not accepted here.
  if (*host == req[http::field::host]) return true;
  // Parsed once, by the first request that gets this far. Initialisation of a local static is
  // thread-safe, which matters with several I/O threads.
  static const std::string hosted = [] {
    util::Result<std::string> h = OriginHost(build::kWebUiBase);
    return h ? *h : std::string();
  }();
  if (mode == "tunlab" && *host == hosted) return true;
  log.Warn("Origin 请求头检查未通过 ({}), 已拦截来自 {} 的 Web Socket 请求", *host, EndpointText(remote));
  return false;
}

// ---- listener ------------------------------------------------------------------

class WebUiServer::Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The timer shares the acceptor's strand, so accepting, retrying and closing never run at the
  // same time. Each accepted socket gets a strand of its own.
  Listener(std::shared_ptr<WebUiState> state, std::shared_ptr<asio::ssl::context> tls)
      : state_(std::move(state)),
        tls_(std::move(tls)),
        acceptor_(asio::make_strand(state_->ioc)),
        retry_(acceptor_.get_executor()) {}

  util::Error Open(const std::string& addr) {
    util::Result<tcp::endpoint> ep = listenEndpoint(state_->ioc, addr);
    if (!ep) return ep.Err();
    beast::error_code ec;
    acceptor_.open(ep->protocol(), ec);
    if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(*ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec ? util::Errorf("listen {}: {}", addr, ec.message()) : util::Error();
  }

  void Accept() {
    acceptor_.async_accept(state_->ConnectionExecutor(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (!self->acceptor_.is_open()) return;
                             if (ec) return self->RetryLater();
                             self->startSession(std::move(socket));
                             self->Accept();
                           });
  }

  // Out of descriptors, say: wait a little instead of spinning on the error.
  void RetryLater() {
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](beast::error_code) {
      if (self->acceptor_.is_open()) self->Accept();
    });
  }

  // Returns once the port is closed, so nothing connects after Stop and the
  // address can be bound again at once. One of the server's own threads
  // cannot wait for the close and only asks for it.
  void Close() {
    // Shared with the handler, which may run after the wait below has given up and still needs a
    // promise to set.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), closed] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      closed->set_value();
    });
    if (!state_->ioc.get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(1));
  }

 private:
  // A connection over a cap is closed before anything is read from it.
  void startSession(tcp::socket socket) {
    beast::error_code ec;
    // Fails when the client has already disconnected.
    Client client{socket.remote_endpoint(ec), {}, {}};
    if (ec) return;
    client.key = PeerKey(client.remote.address());
    // The place travels inside `client` into the session, and is given back when its last holder
    // lets go of it.
    client.slot = state_->connections->TryTake(client.key);
    if (!client.slot) return;
    if (tls_) {
      RunHttpSession<TlsStream>(state_, TlsStream(PlainStream(std::move(socket)), *tls_), std::move(client));
    } else {
      RunHttpSession<PlainStream>(state_, PlainStream(std::move(socket)), std::move(client));
    }
  }

  std::shared_ptr<WebUiState> state_;
  std::shared_ptr<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

// ---- server --------------------------------------------------------------------

WebUiServer::WebUiServer(OrvexRpcServer& rpc, config::Config& cfg, std::string addr, std::string password,
                         std::shared_ptr<asio::ssl::context> tls, WebUiOptions options)
    : addr_(std::move(addr)), tls_(std::move(tls)) {
  // Taken from the options before they are moved into the state below.
  embed::FileSet files = options.files ? *options.files : embed::WebUiFiles();
  const std::time_t built = std::stoll(std::string(util::BuildTimestamp()));
  state_ = std::make_shared<WebUiState>(rpc, cfg, std::move(password), std::move(options),
                                        StaticFiles(std::move(files), built));
}

WebUiServer::~WebUiServer() {
  // The order matters. Stop ends the listener and the open sessions, then the handed-over ones are
  // closed, since their pending operations would keep run() from returning. Dropping the work
  // guard lets the threads run out of work, and only then can the joins finish. On a server never
  // started, Stop does nothing and there are no threads to join.
  Stop();
  state_->CloseHandedOver();
  state_->handoffs.Wait();
  work_.reset();
  for (auto& t : threads_) t.join();
}

void WebUiServer::Start() {
  if (started_) return;
  started_ = true;
  listener_ = std::make_shared<Listener>(state_, tls_);
  // A listener that cannot open is reported as such, not as a started Web UI.
  const util::Error failed = listener_->Open(addr_);
  if (!failed) listener_->Accept();
  // Keeps run() from returning while nothing is pending, as when the listener did not open.
  work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(state_->ioc.get_executor());
  // At least one thread runs, even when the option is 0 or negative.
  for (int i = 0; i < std::max(1, state_->options.io_threads); ++i) {
    threads_.emplace_back([state = state_] { state->ioc.run(); });
  }
  if (failed) {
    state_->log.Error("Web UI 启动失败: {}", failed);
  } else if (tls_) {
    state_->log.Info("Web UI (TLS) 已在 {} 启动", addr_);
  } else {
    state_->log.Info("Web UI 已在 {} 启动", addr_);
  }
}

// The port closes first, so no new connection arrives while the sessions are being ended.
// Handed-over sessions stay up until the destructor, which leaves time for calls still being
// answered over them. A second call does nothing, so the destructor may always call it.
void WebUiServer::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  listener_->Close();
  state_->ShutdownSessions(kGracefulStop);
}

// ---- creation ------------------------------------------------------------------

std::unique_ptr<WebUiServer> NewWebUiServer(OrvexRpcServer& rpc, config::Config& cfg, WebUiOptions options) {
  log::LoggerSourced log("Service/WebUI");
  std::string host, pass, cert, key;
  std::int64_t port = 0;
  {
    std::shared_lock lk(cfg.Mutex());
    host = cfg.WebUiHost;
    port = cfg.WebUiPort;
    pass = cfg.WebUiPass;
    cert = cfg.WebUiCert;
    key = cfg.WebUiCertKey;
  }
  if (port < 1 || port > 65535) return nullptr;
  if (pass.empty()) {
    log.Warn("Web UI 密码未配置, 将不会启动 Web UI");
    return nullptr;
  }
  if (pass.size() < 8) {
    log.Warn("Web UI 密码长度过短 (最少 8 字符), 将不会启动 Web UI");
    return nullptr;
  }
  if (cert.empty() != key.empty()) {
    log.Warn("Web UI SSL 证书配置有误, 将不会启动 Web UI");
    return nullptr;
  }
  std::string addr = net::JoinHostPort(host, std::to_string(port));
  const bool bypass = host.starts_with(config::kWebUiUnsafeHostPrefix);
  std::shared_ptr<asio::ssl::context> tls;
  if (!cert.empty()) {
    util::Result<std::string> cert_pem = config::ReadWholeFile(cert);
    if (!cert_pem) {
      log.Error("证书读取失败: {}, 将不会启动 Web UI", cert_pem.Err().Text());
      return nullptr;
    }
    util::Result<std::string> key_pem = config::ReadWholeFile(key);
    if (!key_pem) {
      log.Error("证书密钥读取失败: {}, 将不会启动 Web UI", key_pem.Err().Text());
      return nullptr;
    }
    util::Result<std::shared_ptr<asio::ssl::context>> pair = loadKeyPair(*cert_pem, *key_pem);
    if (!pair) {
      log.Error("Web UI SSL 证书加载失败: {}, 将不会启动 Web UI", pair.Err().Text());
      return nullptr;
    }
    tls = *pair;
    log.Info("Web UI 证书已加载: {}", cert);
    // The prefix names no host; listening with it in place could never work.
    if (bypass) addr = cfg.GetWebUiAddr();
  } else if (host != "localhost") {
    if (!bypass) {
      log.Warn("Web UI 监听非本地地址 [{}] 时未配置 SSL 证书, 将不会启动 Web UI", host);
      return nullptr;
    }
    log.Warn("已绕过非本地监听地址的 SSL 证书检查, 请确认你知道自己在做什么");
    addr = cfg.GetWebUiAddr();
  }
  return std::make_unique<WebUiServer>(rpc, cfg, std::move(addr), std::move(pass), std::move(tls), std::move(options));
}

}  // namespace tunlab::rpc
