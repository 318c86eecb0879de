#include "util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace tunlab::util {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  const std::string at_limit = nested(kMaxJsonDepth);
  std::string objects;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  // Brackets inside strings, after escaped quotes and backslashes, do not nest.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\\\\\"]";
  const std::string siblings = "[" + std::string(1000, ' ') + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += nested(kMaxJsonDepth - 1) + ",";
    return s + "0";
  }() + "]";

  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"1", true},
      {at_limit, true},
      {objects, true},
      {in_string, true},
      {siblings, true},
      {nested(kMaxJsonDepth + 1), false},
      {"[" + objects + "]", false},
      {"[{[{" + std::string(kMaxJsonDepth, '['), false},  // unclosed: refused before the parser sees it
      {nested(100000), false},
      // Closers without openers neither go below zero nor make room for more.
      {std::string(100, ']') + nested(kMaxJsonDepth + 1), false},
  };
  for (const auto& [text, ok] : cases) {
    const Error err = CheckJsonDepth(text);
    EXPECT_EQ(!err, ok) << text.substr(0, 80);
    if (err) {
      EXPECT_EQ(err.Text(), "nesting deeper than 64 levels");
    }
  }
  EXPECT_FALSE(CheckJsonDepth("[[1]]", 2));
  EXPECT_TRUE(CheckJsonDepth("[[[1]]]", 2));
}

}  // namespace
}  // namespace tunlab::util
