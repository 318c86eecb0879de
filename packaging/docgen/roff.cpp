// Roff for the command table.
#include "packaging/docgen/roff.h"

#include <vector>

#include "cli/command_table.h"

namespace tunlab::docgen {
namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// ".TP" paragraph for one flag: "-c, --config string" then its usage.
std::string flagItem(const cli::FlagInfo& f) {
  std::string tag = f.shorthand ? "\\fB\\-" + std::string(1, f.shorthand) + "\\fR, " : "";
  tag += "\\fB\\-\\-" + RoffEscape(f.name) + "\\fR";
  if (!f.type.empty()) tag += " \\fI" + RoffEscape(f.type) + "\\fR";
  std::string body = RoffEscape(f.usage);
  if (!f.type.empty() && !f.default_value.empty()) body += " (default \\(lq" + RoffEscape(f.default_value) + "\\(rq)";
  return ".TP\n" + tag + "\n" + body + ".\n";
}

std::string flagList(const std::vector<cli::FlagInfo>& flags) {
  std::string out;
  for (const auto& f : flags) out += flagItem(f);
  return out;
}

std::string commandList() {
  std::string out;
  for (const auto& c : cli::Commands()) {
    if (c.name.empty()) continue;
    out += ".TP\n\\fBtunlab\\-service " + RoffEscape(c.use) + "\\fR\n" + RoffEscape(c.short_help) + ".\n";
    const auto flags = cli::OwnFlags(c);
    if (flags.empty()) continue;
    out += ".RS\n" + flagList(flags) + ".RE\n";
  }
  return out;
}

std::string optionList() {
  const auto& root = cli::Commands().front();
  std::vector<cli::FlagInfo> flags = root.flags;
  flags.insert(flags.end(), cli::InheritedFlags().begin(), cli::InheritedFlags().end());
  flags.push_back({"help", 'h', "", "show the help of tunlab-service or of a command", ""});
  return flagList(flags);
}

}  // namespace

std::string RoffEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A roff request is recognised only at the start of a line; the zero-width \& moves the dot or
  // quote off it, so ".conf" becomes "\&.conf".
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string FillManPage(std::string page, const std::string& version, const std::string& date) {
  replaceAll(page, ".\\\" @COMMANDS@\n", commandList());
  replaceAll(page, ".\\\" @OPTIONS@\n", optionList());
  replaceAll(page, "@VERSION@", version);
  replaceAll(page, "@DATE@", date);
  return page;
}

}  // namespace tunlab::docgen
