// `help` and `completion`: the commands that print the tree's own texts.
#include <fmt/core.h>

#include "cli/commands.h"

namespace tunlab::cli {

util::Error RunHelp(const Invocation& in) {
  const auto& args = in.args;
  const CommandInfo* topic = args.empty() ? FindCommand("") : FindCommand(args.front());
  // A bare "" would name the root; as a topic it names nothing.
  if (!topic || (args.size() == 1 && args.front().empty())) {
    fmt::print("Unknown help topic {}\n{}", args.front(), HelpText(*FindCommand("")));
    return {};
  }
  fmt::print("{}", HelpText(*topic));
  return {};
}

util::Error RunCompletion(const Invocation& in) {
  const auto& args = in.args;
  if (args.empty()) {
    fmt::print("{}", HelpText(in.command));
    return {};
  }
  const std::string script = args.size() == 1 ? CompletionScript(args.front()) : "";
  if (script.empty()) return util::Errorf("unknown shell \"{}\", choose bash or zsh", args.front());
  fmt::print("{}", script);
  return {};
}

}  // namespace tunlab::cli
