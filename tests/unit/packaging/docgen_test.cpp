// The man page's generated parts: roff escaping and the filled template.
#include <gtest/gtest.h>

#include <string>

#include "cli/command_table.h"
#include "packaging/docgen/roff.h"

namespace tunlab::docgen {
namespace {

// A dot or an apostrophe at the start of a line would make roff read it as a request, so a
// zero-width \& goes in front of it. A backslash becomes \e, and each hyphen becomes \-.
TEST(Roff, Escape) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"--force-root", "\\-\\-force\\-root"},
      {"a\\b", "a\\eb"},
      {".hidden request", "\\&.hidden request"},
      {"'quoted", "\\&'quoted"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffEscape(c.in), c.out) << c.in;
}

TEST(Roff, FillsEveryCommandAndFlagAndLeavesNoMarker) {
  const std::string page =
      FillManPage(".TH X 1 \"@DATE@\" \"x @VERSION@\"\n.SH COMMANDS\n.\\\" @COMMANDS@\n.SH OPTIONS\n.\\\" @OPTIONS@\n",
                  "1.2.3", "2026-01-02");
  EXPECT_EQ(page.find('@'), std::string::npos) << page;
  EXPECT_NE(page.find("\"2026-01-02\" \"x 1.2.3\""), std::string::npos);
  for (const auto& c : cli::Commands()) {
    if (!c.name.empty()) {
      EXPECT_NE(page.find("tunlab\\-service " + RoffEscape(c.use)), std::string::npos) << c.name;
    }
    for (const auto& f : cli::OwnFlags(c)) {
      EXPECT_NE(page.find("\\-\\-" + RoffEscape(f.name)), std::string::npos) << f.name;
    }
  }
  for (const auto& f : cli::InheritedFlags()) {
    EXPECT_NE(page.find("\\-\\-" + RoffEscape(f.name)), std::string::npos) << f.name;
  }
  // The generated paragraphs never start a line with a stray request.
  EXPECT_EQ(page.find("\n'"), std::string::npos);
}

}  // namespace
}  // namespace tunlab::docgen
