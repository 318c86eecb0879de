// "host:port" as every outbound client writes and reads it.
#pragma once

#include "util/host_port.h"

namespace tunlab::net {

// Both live in util: the configuration joins its own listen address and the
// DNS transports split theirs, and neither may depend on net.
using util::JoinHostPort;
using util::SplitHostPort;

}  // namespace tunlab::net
