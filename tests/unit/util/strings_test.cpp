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

TEST(Strings, TrimTakesOnlyTheGivenBytes) {
  EXPECT_EQ(Trim(" \t a\tb \n", " \t"), "a\tb \n");
  EXPECT_EQ(Trim("\t x \t", " "), "\t x \t");
  EXPECT_EQ(Trim("   ", " "), "");
}

TEST(Strings, TrimReturnsAViewIntoItsArgument) {
  const std::string_view s = "  key  ";
  const std::string_view t = Trim(s);
  // The view starts after the two leading spaces of the same buffer, so it is valid only as long
  // as that buffer.
  EXPECT_EQ(t.data(), s.data() + 2);
  static_assert(Trim(" x ") == "x");
}

TEST(Strings, HexDigitValueOfEveryByte) {
  constexpr std::string_view kLower = "0123456789abcdef", kUpper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = kLower.find(c) != std::string_view::npos ? kLower.find(c) : kUpper.find(c);
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(HexDigitValue(c), want) << b;
  }
}

}  // namespace
}  // namespace tunlab::util
