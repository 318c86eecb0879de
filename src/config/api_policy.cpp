// Proxy selection and dialling of API connections.
#include "config/api_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "api/dns/resolver.h"

namespace tunlab::config {

namespace {

// ---- URLs ----

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

// Leaves the splitting to libcurl's URL parser, and the flag lets schemes through that libcurl
// itself can't transfer.
util::Result<UrlParts> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return util::Errorf("parse \"{}\": {}", text, curl_url_strerror(rc));
  }
  UrlParts out;
  // libcurl allocates each part, so it is copied and then freed. A part that is absent leaves its
  // string empty instead of failing the parse.
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) == CURLUE_OK && v != nullptr) into = v;
    curl_free(v);
  };
  part(CURLUPART_SCHEME, out.scheme, 0);
  part(CURLUPART_HOST, out.host, 0);
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  // "[::1]" becomes "::1", the form that parseIp accepts.
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  // Host names ignore case; NO_PROXY entries are lowered too, so plain comparison works later.
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), ::tolower);
  return out;
}

bool hasProxyScheme(std::string_view v) {
  for (std::string_view s : {"http://", "https://", "socks5://", "socks5h://", "socks4://", "socks4a://"}) {
    if (v.size() >= s.size() && strncasecmp(v.data(), s.data(), s.size()) == 0) return true;
  }
  return false;
}

// A proxy address as written by the user: a URL, or host:port meaning HTTP.
util::Result<std::string> parseProxy(std::string_view value) {
  std::string url = hasProxyScheme(value) ? std::string(value) : "http://" + std::string(value);
  auto parts = parseUrl(url);
  if (!parts) return util::Errorf("invalid proxy address \"{}\": {}", value, parts.Err());
  if (parts->host.empty()) return util::Errorf("invalid proxy address \"{}\": missing host", value);
  return url;
}

// ---- NO_PROXY ----

struct IpAddr {
  int family = 0;
  unsigned char bytes[16] = {};
};

// An IPv4 address fills only the first four bytes, so family has to be checked before bytes are
// compared. It is set only on success.
bool parseIp(const std::string& s, IpAddr& ip) {
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return (ip.family = AF_INET), true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return (ip.family = AF_INET6), true;
  return false;
}

bool isLoopback(const IpAddr& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, v6, 16) == 0;
}

bool inCidr(const IpAddr& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  IpAddr net;
  if (!parseIp(cidr.substr(0, slash), net) || net.family != ip.family) return false;
  const int bits = std::atoi(cidr.c_str() + slash + 1);
  for (int i = 0; i < bits && i < (ip.family == AF_INET ? 32 : 128); ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY element against the request's host and port.
bool noProxyMatches(std::string entry, const UrlParts& u, const IpAddr* ip) {
  // Ranges apply only when the request names a literal address; host names are not resolved for
  // this check.
  if (entry.find('/') != std::string::npos) return ip != nullptr && inCidr(*ip, entry);
  std::string host = entry;
  std::string port;
  // If there is no port to split off, the whole entry stays the host, which also covers a bare
  // IPv6 address such as "::1".
  if (std::string h, p; SplitHostPort(entry, h, p)) host = h, port = p;
  if (!port.empty() && port != u.port) return false;
  if (IpAddr e; parseIp(host, e)) return ip != nullptr && e.family == ip->family && !std::memcmp(e.bytes, ip->bytes, 16);
  // "*.y.com" is reduced to ".y.com" and so matches subdomains only.
  if (host.starts_with("*.")) host.erase(0, 1);
  // "y.com" covers y.com and its subdomains, ".y.com" only the subdomains.
  if (host.front() != '.') {
    if (u.host == host) return true;
    host.insert(0, ".");
  }
  // The leading dot keeps "xy.com" from matching "y.com", and the size check demands at least one
  // character before it.
  return u.host.size() > host.size() && u.host.ends_with(host);
}

// localhost and loopback addresses go direct whatever the list says. Otherwise the first matching
// entry decides.
bool bypassProxy(const UrlParts& u, std::string_view no_proxy) {
  if (u.host == "localhost") return true;
  IpAddr ip;
  const bool is_ip = parseIp(u.host, ip);
  if (is_ip && isLoopback(ip)) return true;
  std::size_t pos = 0;
  // The last element ends at size(), which moves pos to size() + 1 and stops the loop. An empty
  // list gives one empty element, which is skipped.
  while (pos <= no_proxy.size()) {
    const auto comma = std::min(no_proxy.find(',', pos), no_proxy.size());
    std::string e(no_proxy.substr(pos, comma - pos));
    pos = comma + 1;
    // For an element of blanks only, the search returns npos and everything is erased; the next
    // line then adds 1 to npos, gets 0 and erases nothing more.
    e.erase(0, e.find_first_not_of(" \t"));
    e.erase(e.find_last_not_of(" \t") + 1);
    std::transform(e.begin(), e.end(), e.begin(), ::tolower);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (noProxyMatches(e, u, is_ip ? &ip : nullptr)) return true;
  }
  return false;
}

// The upper-case name wins, and an empty value counts as unset. The result is never null, so
// callers can dereference it.
const char* envOr(const char* (*getenv)(const char*), const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v == nullptr ? "" : v;
}

// ---- Sockets ----

util::Error dialError(std::string_view address, std::string_view what) {
  return util::Errorf("dial tcp {}: {}", address, what);
}

// Results are ignored on purpose of best effort: a socket without these options still connects.
void setKeepAlive(int fd) {
  const int on = 1;
  const int secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Expects an IPv4 or IPv6 address. ConnectAddr splits this text again to compare addresses, so it
// must stay in a form SplitHostPort accepts.
std::string sockaddrText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
}

// A blocking-mode connected socket, or the reason there is none.
util::Result<int> connectSocket(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  const std::string text = sockaddrText(addr);
  // Non-blocking only while connecting, so that poll can limit the wait; the flag is cleared again
  // before the socket is returned.
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return dialError(text, fmt::format("socket: {}", util::ErrnoText(errno)));
  setKeepAlive(fd);
  int err = 0;
  if (::connect(fd, addr, len) < 0) err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      // A timeout of zero or less waits without limit. A signal restarts the wait with the full
      // timeout, not the remainder.
      rc = ::poll(&p, 1, timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ::close(fd);
      return dialError(text, "i/o timeout");
    }
    // A socket turns writable on failure as well as on success, so the real outcome has to be
    // fetched with SO_ERROR.
    socklen_t l = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
  }
  if (err != 0) {
    ::close(fd);
    return dialError(text, fmt::format("connect: {}", util::ErrnoText(err)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller now owns the descriptor and has to close it.
  return fd;
}

}  // namespace

// ---- Proxy ----

util::Result<std::string> ProxyFromEnvironment(std::string_view url, const char* (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = [](const char* n) -> const char* { return std::getenv(n); };
  auto u = parseUrl(url);
  if (!u) return u.Err();
  // Only http and https requests have a variable to look up; any other scheme goes direct.
  const char* proxy = u->scheme == "https" ? envOr(getenv, "HTTPS_PROXY", "https_proxy")
                      : u->scheme == "http" ? envOr(getenv, "HTTP_PROXY", "http_proxy")
                                            : "";
  // An empty string means a direct connection, as distinct from an error.
  if (*proxy == '\0' || bypassProxy(*u, envOr(getenv, "NO_PROXY", "no_proxy"))) return std::string();
  return parseProxy(proxy);
}

// The function keeps a reference to cfg, so cfg must outlive it. The setting is read anew on each
// call, which lets a changed value take effect without building a new function.
ProxyFn GetApiProxyFn(const Config& cfg) {
  return [&cfg](std::string_view url) -> util::Result<std::string> {
    std::string value;
    {
      // Held only for the copy, not while the URL is parsed.
      std::shared_lock lock(cfg.Mutex());
      value = cfg.ApiProxy;
    }
    if (value.empty()) return std::string();
    if (value == "system") return ProxyFromEnvironment(url);
    return parseProxy(value);
  };
}

// ---- Dialling ----

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // Brackets without a following ":port" are refused.
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  const auto colon = address.rfind(':');
  // More than one colon outside brackets is refused as ambiguous, as in "::1". A false return
  // leaves host and port untouched.
  if (colon == std::string_view::npos || address.find(':') != colon) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ApiDialer::ApiDialer(std::shared_ptr<api::dns::Resolver> resolver, std::chrono::milliseconds connect_timeout)
    : resolver_(std::move(resolver)), timeout_(connect_timeout) {}

// Never fails: an address that can't be split is kept whole as the host, and a failed lookup
// leaves ip empty, which makes Connect look up the name itself.
ApiDialer::Target ApiDialer::Resolve(const util::Done* ctx, std::string_view address) const {
  Target t;
  if (!SplitHostPort(address, t.host, t.port)) {
    t.host = address;
    return t;
  }
  if (auto entry = resolver_->GetIP(ctx, t.host)) {
    t.entry = *entry;
    t.ip = t.entry->Addr();
  }
  return t;
}

util::Result<int> ApiDialer::ConnectAddr(const sockaddr* addr, socklen_t len, const Target* target) const {
  auto fd = connectSocket(addr, len, timeout_);
  if (!fd && target != nullptr && target->entry) {
    std::string host, port;
    // Only a failure of the address the resolver supplied is reported to its entry. The comparison
    // is on text, so ip must be in inet_ntop's form.
    if (SplitHostPort(sockaddrText(addr), host, port) && host == target->ip) target->entry->Failed();
  }
  return fd;
}

util::Result<int> ApiDialer::Connect(const util::Done* ctx, const Target& target) const {
  // Cancellation is checked once, before the attempt; a null ctx means it can't be cancelled.
  if (ctx != nullptr && ctx->IsClosed()) return util::Error::New("context canceled");
  const std::string host = target.ip.empty() ? target.host : target.ip;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The address is already numeric, so this rules out another name lookup.
  if (!target.ip.empty()) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string port = target.port.empty() ? "0" : target.port;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return dialError(JoinHostPort(host, target.port), fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Addresses of a name are tried in turn, as the system listed them; a
  // resolved address gets exactly one attempt.
  util::Result<int> out = util::Error::New("no address");
  // Stops at the first success; if all attempts fail, out holds the last error.
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    out = ConnectAddr(ai->ai_addr, ai->ai_addrlen, &target);
    if (out) break;
  }
  ::freeaddrinfo(res);
  return out;
}

util::Result<int> ApiDialer::DialContext(const util::Done* ctx, std::string_view network,
                                         std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return util::Errorf("dial {} {}: unknown network {}", network, address, network);
  }
  return Connect(ctx, Resolve(ctx, address));
}

std::shared_ptr<ApiDialer> GetApiDialContextFn(const Config& cfg) {
  std::int64_t timeout = 0;
  {
    std::shared_lock lock(cfg.Mutex());
    // Read once in seconds, so later changes don't reach an existing dialer. Negative values are
    // raised to 0, which connectSocket treats as no limit.
    timeout = cfg.ApiTimeout;
  }
  // The raced resolver built from api_dns_override, api_dns_system_only and
  // api_dns_encrypted_only takes this place once it exists; until then names
  // resolve through the system behind the same interface.
  return std::make_shared<ApiDialer>(std::make_shared<api::dns::SystemResolver>(),
                                     std::chrono::seconds(std::max<std::int64_t>(timeout, 0)));
}

}  // namespace tunlab::config
