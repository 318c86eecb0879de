// Which proxy an outbound request goes through, as the configuration or the
// process environment says.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace tunlab::net {

// The proxy for one request URL: an empty text for a direct connection, or
// the proxy's URL. An error fails the request.
using ProxyFn = std::function<util::Result<std::string>(std::string_view url)>;

// Reads api_proxy under the configuration's read lock on every call, so a
// change applies to the next request. `cfg` must outlive the function.
ProxyFn GetApiProxyFn(const config::Config& cfg);

// The proxy that HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case
// forms) name for the URL; empty for none. Loopback hosts never use one.
util::Result<std::string> ProxyFromEnvironment(std::string_view url, const char* (*getenv)(const char*) = nullptr);

}  // namespace tunlab::net
