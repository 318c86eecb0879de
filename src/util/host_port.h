// "host:port" joining and splitting, kept this low so that the configuration
// can build its own listen address and the DNS transports can read theirs;
// everyone above them uses the names in net/host_port.h.
#pragma once

#include <string>
#include <string_view>

namespace tunlab::util {

// host ":" port, bracketing hosts that contain a colon (IPv6 addresses).
std::string JoinHostPort(std::string_view host, std::string_view port);
// "host:port" split; IPv6 hosts come without their brackets. A host with a
// colon must be bracketed; the port may be empty.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace tunlab::util
