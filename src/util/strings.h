// Text helpers shared by parsers of headers, child output and requests.
#pragma once

#include <string_view>

namespace tunlab::util {

// The ASCII white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without leading and trailing ASCII white space; a view into `s`.
constexpr std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

}  // namespace tunlab::util
