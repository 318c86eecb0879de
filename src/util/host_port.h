// "host:port" joining, kept this low so that the configuration can build its
// own listen address; everyone above the configuration uses net::JoinHostPort.
#pragma once

#include <string>
#include <string_view>

namespace tunlab::util {

// host ":" port, bracketing hosts that contain a colon (IPv6 addresses).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tunlab::util
