// Dialling of outbound connections: resolving through the resolver
// interface, then connecting with a time limit and keep-alive probes.
#include "net/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>

#include <fmt/format.h>

#include "net/dns/dns_resolver.h"
#include "net/host_port.h"
#include "util/fd.h"

namespace tunlab::net {

namespace {

util::Error dialError(std::string_view address, std::string_view what) {
  return util::Errorf("dial tcp {}: {}", address, what);
}

// Results are ignored, so an option that cannot be set does not stop the dial. The idle time
// before the first probe and the gap between probes are the same number of seconds.
void setKeepAlive(int fd) {
  const int on = 1;
  const int secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Any family other than AF_INET is read as IPv6, so callers may pass only those two. The text
// serves error messages and also the host comparison in ConnectAddr.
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

// Waits until the connect started on fd has an outcome: 0 once it has one,
// else the reason there is none. The poll watches the context's wake-up
// descriptor too, so the daemon's stop ends a connect that gets no answer.
util::Result<int> awaitConnect(int fd, const std::string& text, std::chrono::milliseconds timeout,
                               const util::Done* ctx) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const int wake = ctx != nullptr ? ctx->WakeFd() : -1;
  for (;;) {
    if (util::ContextEnded(ctx)) return dialError(text, "operation was canceled");
    int wait_ms = -1;
    if (timeout.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return dialError(text, "i/o timeout");
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 1000));
    }
    // Without a wake-up descriptor the context is checked every 100 ms.
    if (ctx != nullptr && wake < 0 && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(p, wake >= 0 ? 2 : 1, wait_ms);
    if (rc < 0 && errno != EINTR) return dialError(text, fmt::format("poll: {}", util::ErrnoText(errno)));
    if (rc > 0 && p[0].revents != 0) return 0;
  }
}

// A blocking-mode connected socket, or the reason there is none.
util::Result<int> connectSocket(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout,
                                const util::Done* ctx) {
  const std::string text = sockaddrText(addr);
  if (util::ContextEnded(ctx)) return dialError(text, "operation was canceled");
  util::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return dialError(text, fmt::format("socket: {}", util::ErrnoText(errno)));
  setKeepAlive(fd.Get());
  int err = 0;
  if (::connect(fd.Get(), addr, len) < 0) err = errno;
  if (err == EINPROGRESS) {
    if (auto waited = awaitConnect(fd.Get(), text, timeout, ctx); !waited) return waited.Err();
    socklen_t l = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &l);
  }
  if (err != 0) return dialError(text, fmt::format("connect: {}", util::ErrnoText(err)));
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd.Release();
}

}  // namespace

ApiDialer::ApiDialer(std::shared_ptr<dns::Resolver> resolver, std::chrono::milliseconds connect_timeout)
    : resolver_(std::move(resolver)), timeout_(connect_timeout) {}

// Never fails: an address that does not split is kept whole as the host with no port, and a name
// the resolver has no entry for keeps an empty ip. Connect then leaves the lookup of the host to
// the system.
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

util::Result<int> ApiDialer::ConnectAddr(const util::Done* ctx, const sockaddr* addr, socklen_t len,
                                         const Target* target) const {
  auto fd = connectSocket(addr, len, timeout_, ctx);
  // A connect cut short by the context says nothing about the address.
  if (!fd && !util::ContextEnded(ctx) && target != nullptr && target->entry) {
    std::string host, port;
    if (SplitHostPort(sockaddrText(addr), host, port) && host == target->ip) target->entry->Failed();
  }
  return fd;
}

util::Result<int> ApiDialer::Connect(const util::Done* ctx, const Target& target) const {
  if (util::ContextEnded(ctx)) return util::Error::New("context canceled");
  const std::string host = target.ip.empty() ? target.host : target.ip;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  if (!target.ip.empty()) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string port = target.port.empty() ? "0" : target.port;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return dialError(JoinHostPort(host, target.port), fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Addresses of a name are tried in turn, as the system listed them; a
  // resolved address gets exactly one attempt.
  util::Result<int> out = util::Error::New("no address");
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    out = ConnectAddr(ctx, ai->ai_addr, ai->ai_addrlen, &target);
    if (out || util::ContextEnded(ctx)) break;
  }
  ::freeaddrinfo(res);
  return out;
}

util::Result<int> ApiDialer::DialContext(const util::Done* ctx, std::string_view network,
                                         std::string_view address) const {
  // Checked before Resolve runs, so an unknown network costs no lookup.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return util::Errorf("dial {} {}: unknown network {}", network, address, network);
  }
  return Connect(ctx, Resolve(ctx, address));
}

std::shared_ptr<ApiDialer> GetApiDialContextFn(const config::Config& cfg) {
  std::int64_t timeout = 0;
  std::vector<std::string> overrides;
  bool system_only = false;
  bool encrypted_only = false;
  {
    // The settings are copied under the shared lock, which is released before the resolver is
    // built from the copies. Later configuration changes do not reach a dialer that already
    // exists.
    std::shared_lock lock(cfg.Mutex());
    timeout = cfg.ApiTimeout;
    overrides = cfg.ApiDnsOverride.value_or(std::vector<std::string>{});
    system_only = cfg.ApiDnsSystemOnly;
    encrypted_only = cfg.ApiDnsEncryptedOnly;
  }
  return std::make_shared<ApiDialer>(dns::NewResolver(overrides, system_only, encrypted_only),
                                     config::SettingSeconds(timeout));
}

}  // namespace tunlab::net
