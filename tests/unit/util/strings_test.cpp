/*
 * Tests that trimming removes only ASCII white space, and only at the ends, and that it returns a
 * view without copying.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace tunlab::util {
namespace {

TEST(Strings, TrimTakesAsciiSpaceFromBothEnds) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\r\n0.51.0-orvex-7\n", "0.51.0-orvex-7"},
      {"\tW/\"x\"\v\f", "W/\"x\""},
      // Only ASCII space: NUL and a no-break space (UTF-8 C2 A0) stay.
      {std::string("\0a\0", 3), std::string_view("\0a\0", 3)},
      {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Trim(in), want) << '"' << in << '"';
}

TEST(Strings, TrimReturnsAViewIntoItsArgument) {
  const std::string_view s = "  key  ";
  const std::string_view t = Trim(s);
  // The view starts after the two leading spaces of the same buffer, so it is valid only as long
  // as that buffer.
  EXPECT_EQ(t.data(), s.data() + 2);
  static_assert(Trim(" x ") == "x");
}

}  // namespace
}  // namespace tunlab::util
