// Text helpers shared by parsers of headers, child output and requests.
#pragma once

#include <string_view>

namespace tunlab::util {

// The ASCII white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without leading and trailing bytes of `chars` (ASCII white space
// unless given); a view into `s`.
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kAsciiSpace) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tunlab::util
