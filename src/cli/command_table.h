// The command tree: each command's handler and what the help output and the
// completion scripts say about it.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace tunlab::cli {

struct Invocation;
using Handler = util::Error (*)(const Invocation&);

struct FlagInfo {
  std::string name;  // without dashes
  char shorthand;    // 0 when none
  std::string type;  // "string" for text flags, empty for booleans
  std::string usage;
  std::string default_value;  // shown for text flags
};

struct CommandInfo {
  std::string name;  // empty for the root
  std::string use;   // the usage line
  std::string short_help;
  std::vector<FlagInfo> flags;  // own flags
  // Inherited flags hidden from this command's help (they still work).
  std::vector<std::string> hidden_inherited;
  Handler run = nullptr;
};

const std::vector<FlagInfo>& InheritedFlags();
const std::vector<CommandInfo>& Commands();  // root first
const CommandInfo* FindCommand(const std::string& name);

std::string HelpText(const CommandInfo& cmd);
std::string CompletionScript(const std::string& shell);

}  // namespace tunlab::cli
