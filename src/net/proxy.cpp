// Proxy selection for outbound requests: the configured proxy, or the one
// the process environment names, with its NO_PROXY exceptions.
#include "net/proxy.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

#include "net/host_port.h"
#include "util/strings.h"
#include "util/url.h"

namespace tunlab::net {

namespace {

// ---- URLs ----

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

util::Result<UrlParts> parseUrl(std::string_view text) {
  auto u = util::ParseUrl(text);
  if (!u) return util::Errorf("parse \"{}\": {}", text, u.Err());
  UrlParts out{u->scheme, u->host, u->PortOrDefault()};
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
  // Returns the whole text and not a URL rebuilt from the parts, because UrlParts does not keep a
  // user name or password.
  return url;
}

// ---- NO_PROXY ----

struct IpAddr {
  int family = 0;
  unsigned char bytes[16] = {};
};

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

// Compares the leading bits one by one, high bit first: with /12 that is all of byte 0 and the top
// four bits of byte 1. A /0 matches each address of the same family.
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
bool noProxyMatches(const std::string& entry, const UrlParts& u, const IpAddr* ip) {
  if (entry.find('/') != std::string::npos) return ip != nullptr && inCidr(*ip, entry);
  std::string host = entry;
  std::string port;
  if (std::string h, p; SplitHostPort(entry, h, p)) host = h, port = p;
  if (!port.empty() && port != u.port) return false;
  if (IpAddr e; parseIp(host, e))
    return ip != nullptr && e.family == ip->family && !std::memcmp(e.bytes, ip->bytes, 16);
  if (host.starts_with("*.")) host.erase(0, 1);
  // "y.com" covers y.com and its subdomains, ".y.com" only the subdomains.
  if (host.front() != '.') {
    if (u.host == host) return true;
    host.insert(0, ".");
  }
  return u.host.size() > host.size() && u.host.ends_with(host);
}

bool bypassProxy(const UrlParts& u, std::string_view no_proxy) {
  if (u.host == "localhost") return true;
  IpAddr ip;
  const bool is_ip = parseIp(u.host, ip);
  if (is_ip && isLoopback(ip)) return true;
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    const auto comma = std::min(no_proxy.find(',', pos), no_proxy.size());
    std::string e(util::Trim(no_proxy.substr(pos, comma - pos), " \t"));
    pos = comma + 1;
    std::transform(e.begin(), e.end(), e.begin(), ::tolower);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (noProxyMatches(e, u, is_ip ? &ip : nullptr)) return true;
  }
  return false;
}

// An upper-case variable that is set but empty counts as unset. The result is never null, so
// callers may read its first character directly.
const char* envOr(const char* (*getenv)(const char*), const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v == nullptr ? "" : v;
}

}  // namespace

util::Result<std::string> ProxyFromEnvironment(std::string_view url, const char* (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = [](const char* n) -> const char* { return std::getenv(n); };
  auto u = parseUrl(url);
  if (!u) return u.Err();
  // Schemes other than http and https get no proxy from the environment.
  const char* proxy = u->scheme == "https"  ? envOr(getenv, "HTTPS_PROXY", "https_proxy")
                      : u->scheme == "http" ? envOr(getenv, "HTTP_PROXY", "http_proxy")
                                            : "";
  if (*proxy == '\0' || bypassProxy(*u, envOr(getenv, "NO_PROXY", "no_proxy"))) return std::string();
  return parseProxy(proxy);
}

ProxyFn GetApiProxyFn(const config::Config& cfg) {
  return [&cfg](std::string_view url) -> util::Result<std::string> {
    std::string value;
    {
      std::shared_lock lock(cfg.Mutex());
      // Copied so that the lock is released before any parsing or environment lookup.
      value = cfg.ApiProxy;
    }
    if (value.empty()) return std::string();
    if (value == "system") return ProxyFromEnvironment(url);
    // A malformed setting comes back as an error, so the request fails and does not silently go
    // out directly.
    return parseProxy(value);
  };
}

}  // namespace tunlab::net
