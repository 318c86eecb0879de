// How API connections are made, as the configuration says: which proxy a
// request goes through, how the server's certificate is checked, and how
// host names are resolved and connections dialled. The API client and the
// remote-management link both take their connections from here.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/dns/resolver.h"
#include "config/config.h"
#include "embed/blocked_keys.h"
#include "embed/resources.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::config {

// ---- Proxy ----

// The proxy for one request URL: an empty text for a direct connection, or
// the proxy's URL. An error fails the request.
using ProxyFn = std::function<util::Result<std::string>(std::string_view url)>;

// Reads api_proxy under the configuration's read lock on every call, so a
// change applies to the next request. `cfg` must outlive the function.
ProxyFn GetApiProxyFn(const Config& cfg);

// The proxy that HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case
// forms) name for the URL; empty for none. Loopback hosts never use one.
util::Result<std::string> ProxyFromEnvironment(std::string_view url,
                                               const char* (*getenv)(const char*) = nullptr);

// ---- TLS ----

inline constexpr std::string_view kCaModeEmbedded = "embedded";
inline constexpr std::string_view kCaModeSystem = "system";
inline constexpr std::string_view kCaModeNoVerify = "no-verify";

struct TlsConfig {
  std::string mode{kCaModeEmbedded};
  // Mode "embedded" only: the only trusted roots, and the keys no accepted
  // chain may carry.
  std::shared_ptr<const embed::RootPool> roots;
  std::shared_ptr<const embed::BlockedKeys> blocked;

  bool VerifyPeer() const { return mode != kCaModeNoVerify; }
};

// The settings for the current api_ca_mode, built under the read lock.
// Mode "embedded" needs the embedded resources to be loaded.
TlsConfig GetApiTlsConfig(const Config& cfg);

// Receives the reason a policy check failed a handshake, which the TLS
// library itself would only report as a generic verification failure.
class TlsVerifyReport {
 public:
  void Set(util::Error err);
  // The recorded reason, cleared by the read.
  util::Error Take();

 private:
  std::mutex mu_;
  util::Error err_;
};

// Applies the policy to a context: trusted roots, peer verification and the
// blocked-key check. Server name and host name checks stay with the caller,
// which knows the host (libcurl does both itself; a Beast stream sets them
// on its SSL object). `report` may be null and must outlive `ctx`.
void ConfigureSslCtx(const TlsConfig& tls, SSL_CTX* ctx, TlsVerifyReport* report);

// ---- Dialling ----

inline constexpr int kKeepAliveSeconds = 30;

class ApiDialer {
 public:
  // connect_timeout zero or less means no limit.
  ApiDialer(std::shared_ptr<api::dns::Resolver> resolver, std::chrono::milliseconds connect_timeout);

  // Where a connection to "host:port" goes: the resolver's chosen address,
  // or the host itself (for the system to resolve) when the address does not
  // split or the resolver has no answer.
  struct Target {
    std::string host;
    std::string port;
    std::string ip;  // empty: dial the host by name
    std::shared_ptr<api::dns::Entry> entry;
  };
  Target Resolve(const util::Done* ctx, std::string_view address) const;

  // Connects a TCP socket with the time limit and keep-alive probes. A failed
  // connection to the target's resolved address is reported to its entry.
  util::Result<int> Connect(const util::Done* ctx, const Target& target) const;
  // The same for one socket address chosen by someone else (libcurl); the
  // target's entry hears of a failure when the address is the resolved one.
  util::Result<int> ConnectAddr(const sockaddr* addr, socklen_t len, const Target* target) const;

  // The dial function: resolve, then connect. Only "tcp", "tcp4" and "tcp6".
  util::Result<int> DialContext(const util::Done* ctx, std::string_view network, std::string_view address) const;

  std::chrono::milliseconds ConnectTimeout() const { return timeout_; }

 private:
  std::shared_ptr<api::dns::Resolver> resolver_;
  std::chrono::milliseconds timeout_;
};

// A dialler over a new resolver of its own, with api_timeout as the connect
// limit; the keys are read once, now.
std::shared_ptr<ApiDialer> GetApiDialContextFn(const Config& cfg);

// "host:port" split; IPv6 hosts come without their brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// The reverse, bracketing IPv6 addresses.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tunlab::config
