// Host and port joining and splitting.
#include "util/host_port.h"

#include <fmt/format.h>

namespace tunlab::util {

// Joins both texts unchecked: "::1" and "80" give "[::1]:80", while "a.b" and "80" give "a.b:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

}  // namespace tunlab::util
