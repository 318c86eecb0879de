// Host and port joining.
#include "util/host_port.h"

#include <fmt/format.h>

namespace tunlab::util {

// Joins both texts unchecked: "::1" and "80" give "[::1]:80", while "a.b" and "80" give "a.b:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tunlab::util
