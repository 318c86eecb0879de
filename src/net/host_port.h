// "host:port" as every outbound client writes and reads it.
#pragma once

#include <string>
#include <string_view>

#include "util/host_port.h"

namespace tunlab::net {

// "host:port" split; IPv6 hosts come without their brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// The reverse, bracketing IPv6 addresses. It lives in util because the
// configuration joins its own listen address and may not depend on net.
using util::JoinHostPort;

}  // namespace tunlab::net
