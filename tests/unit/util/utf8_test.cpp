#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tunlab::util {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, KeepsWellFormedTextAndReplacesEachIllFormedPart) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii, longer than one word of eight", "plain ascii, longer than one word of eight"},
      {"登录成功 \xF0\x9F\x98\x80 \xC2\xA0", "登录成功 \xF0\x9F\x98\x80 \xC2\xA0"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Limits of the ranges: U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
      {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // What frpc printed: two bytes that begin no sequence, each replaced.
      {"x\xFF\xFEy", "x" + kR + kR + "y"},
      {"\x80", kR},                             // a stray continuation byte
      {"\xC0\xAF", kR + kR},                    // overlong "/", never a lead
      {"\xE0\x80\xAF", kR + kR + kR},           // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", kR + kR + kR},           // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // past U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\xE6\x97", kR},                                 // cut short at the end: one part
      {"\xE6\x97x\xF0\x9F\x98z", kR + "x" + kR + "z"},  // cut short before more text
      {"a\xC3", "a" + kR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in))) << c.in;
  }
}

TEST(Utf8, BadByteAfterALongAsciiRunIsFound) {
  std::string s(64, 'a');
  EXPECT_TRUE(IsValidUtf8(s));
  s[37] = '\xFF';
  EXPECT_FALSE(IsValidUtf8(s));
  EXPECT_EQ(ToValidUtf8(s), std::string(37, 'a') + kR + std::string(26, 'a'));
}

}  // namespace
}  // namespace tunlab::util
