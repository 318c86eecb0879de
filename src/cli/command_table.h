// The command tree: each command's handler, the values its flags fill, and
// what the help output and the completion scripts say about it. The parser,
// the help pages, the completion scripts and the man page are all made from
// this one table.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tunlab::cli {

struct Flags;
struct Invocation;
using Handler = util::Error (*)(const Invocation&);
// Declares a flag under its names ("-n,--lines") and binds it to the value it fills.
using FlagBinder = CLI::Option* (*)(CLI::App& app, const std::string& names, Flags& into);

struct FlagInfo {
  std::string name;  // without dashes
  char shorthand;    // 0 when none
  std::string type;  // "string" for text flags, empty for booleans
  std::string usage;
  std::string default_value;  // shown for text flags
  FlagBinder bind = nullptr;
  bool names_file = false;  // its value is a path: shells complete file names
};

enum class CommandKind {
  kLocal,
  // Talks to a running daemon over its control socket: takes --socket, and
  // the flags about the daemon's own files are hidden from its help.
  kClient,
};

// What completes a command's positional words.
enum class ArgWords { kNone, kCommandNames, kShells };

struct CommandInfo {
  std::string name;  // empty for the root
  std::string use;   // the usage line
  std::string short_help;
  std::vector<FlagInfo> flags;  // own flags
  // Inherited flags hidden from this command's help (they still work).
  std::vector<std::string> hidden_inherited;
  Handler run = nullptr;
  CommandKind kind = CommandKind::kLocal;
  ArgWords arg_words = ArgWords::kNone;
};

const std::vector<FlagInfo>& InheritedFlags();
const std::vector<CommandInfo>& Commands();  // root first
const CommandInfo* FindCommand(const std::string& name);
// The command's own flags with those its kind brings, without --help.
std::vector<FlagInfo> OwnFlags(const CommandInfo& cmd);
FlagInfo HelpFlag(const CommandInfo& cmd);
// "-n,--lines": a flag's names as the parser takes them.
std::string OptionNames(const FlagInfo& flag);
const std::vector<std::string>& Shells();

std::string HelpText(const CommandInfo& cmd);
std::string CompletionScript(const std::string& shell);

}  // namespace tunlab::cli
