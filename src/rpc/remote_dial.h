// Opening the remote-management link: a WebSocket client connection to the
// relay, directly or through an HTTP proxy (CONNECT), over TLS for "wss://",
// with the API client's dialler and certificate policy.
#pragma once

#include "rpc/ws_link.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/dialer.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::rpc {

struct RelayDialOptions {
  std::string url;  // "ws://" or "wss://" with the path
  std::string subprotocol;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds handshake_limit{30000};  // zero or less: none
  net::ProxyFn proxy;                                // null: direct
  std::shared_ptr<net::ApiDialer> dialer;
  net::TlsConfig tls;
  LinkOptions link;
};

// The relay answered the upgrade with another status than 101.
struct RelayRefusal {
  int status = 0;
  std::string body;
};

struct RelayDial {
  std::shared_ptr<MessageLink> link;  // set on success
  std::optional<RelayRefusal> refusal;
  util::Error err;  // neither: why the connection failed
};

// Runs each step of the dial on `ioc` from the calling thread. `restart`
// prepares `ioc` for the next step and returns false when the dial must end
// (the daemon is stopping); `stop` also cancels the TCP connect.
RelayDial DialRelay(boost::asio::io_context& ioc, const RelayDialOptions& options, const std::function<bool()>& restart,
                    const util::Done* stop);

// The relay address: `url` when given, else TUNLAB_REMOTE_RELAY when set,
// else the build's. A URL without a path gets "/listen".
std::string RelayUrl(std::string url = "");

}  // namespace tunlab::rpc
