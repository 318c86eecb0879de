// How outbound connections are dialled: host names go through the resolver
// interface, sockets get a connect time limit and keep-alive probes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/dns/resolver.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::net {

inline constexpr int kKeepAliveSeconds = 30;

class ApiDialer {
 public:
  // connect_timeout zero or less means no limit.
  ApiDialer(std::shared_ptr<dns::Resolver> resolver, std::chrono::milliseconds connect_timeout);

  // Where a connection to "host:port" goes: the resolver's chosen address,
  // or the host itself (for the system to resolve) when the address does not
  // split or the resolver has no answer.
  struct Target {
    std::string host;
    std::string port;
    std::string ip;  // empty: dial the host by name
    std::shared_ptr<dns::Entry> entry;
  };
  Target Resolve(const util::Done* ctx, std::string_view address) const;

  // Connects a TCP socket with the time limit and keep-alive probes; the end
  // of `ctx` (may be null) ends the wait at once. A failed connection to the
  // target's resolved address is reported to its entry.
  util::Result<int> Connect(const util::Done* ctx, const Target& target) const;
  // The same for one socket address chosen by someone else (libcurl); the
  // target's entry hears of a failure when the address is the resolved one.
  util::Result<int> ConnectAddr(const util::Done* ctx, const sockaddr* addr, socklen_t len, const Target* target) const;

  // The dial function: resolve, then connect. Only "tcp", "tcp4" and "tcp6".
  util::Result<int> DialContext(const util::Done* ctx, std::string_view network, std::string_view address) const;

  std::chrono::milliseconds ConnectTimeout() const { return timeout_; }

 private:
  std::shared_ptr<dns::Resolver> resolver_;
  std::chrono::milliseconds timeout_;
};

// A dialler over a new resolver of its own, with api_timeout as the connect
// limit; the keys are read once, now.
std::shared_ptr<ApiDialer> GetApiDialContextFn(const config::Config& cfg);

}  // namespace tunlab::net
