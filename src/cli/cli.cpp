// Parses the command line and runs one command.
#include "cli/cli.h"

#include <unistd.h>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "cli/client.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "util/version.h"

namespace tunlab::cli {

const util::Error kErrPause = util::Error::Sentinel("");

namespace {

// The parser keeps references to these members, so the record must outlive the parse.
struct Parsed {
  Flags flags;
  std::vector<std::string> args;
  const CommandInfo* command = nullptr;
};

void bind(CLI::App& app, const FlagInfo& flag, Flags& into) { flag.bind(app, OptionNames(flag), into); }

// Declares a command's flags, inherited ones included, and where its words go.
void declare(CLI::App& app, const CommandInfo& cmd, Flags& flags, std::vector<std::string>& args) {
  app.set_help_flag();
  bind(app, HelpFlag(cmd), flags);
  for (const FlagInfo& flag : InheritedFlags()) bind(app, flag, flags);
  for (const FlagInfo& flag : OwnFlags(cmd)) bind(app, flag, flags);
  app.add_option("args", args);
}

// The parser's words for a bad command line, in the form users of such tools know.
std::string parseErrorText(const CLI::ParseError& e, const std::vector<std::string>& root_args) {
  if (!root_args.empty()) return fmt::format("unknown command \"{}\" for \"tunlab-service\"", root_args.front());
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::string what = extras->what();
    auto pos = what.find(": ");
    return fmt::format("unknown flag: {}", pos == std::string::npos ? what : what.substr(pos + 2));
  }
  return e.what();
}

void waitForKey() {
  fmt::print("按任意键继续...\n");
  std::fflush(stdout);
  char b;
  (void)!::read(STDIN_FILENO, &b, 1);
}

}  // namespace

int Execute(int argc, char** argv) {
  Parsed p;
  std::vector<std::string> root_args;
  CLI::App app("tunlab-service", "tunlab-service");
  for (const auto& c : Commands()) {
    declare(c.name.empty() ? app : *app.add_subcommand(c.name), c, p.flags, c.name.empty() ? root_args : p.args);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "Error: {}\n", parseErrorText(e, root_args));
    // A client command shows its usage with any error of its command line.
    const auto subs = app.get_subcommands();
    const CommandInfo* cmd = subs.empty() || !root_args.empty() ? nullptr : FindCommand(subs.front()->get_name());
    if (cmd != nullptr && cmd->kind == CommandKind::kClient) fmt::print(stderr, "\n{}", HelpText(*cmd));
    return 1;
  }
  if (!root_args.empty()) {
    fmt::print(stderr, "Error: unknown command \"{}\" for \"tunlab-service\"\n", root_args.front());
    return 1;
  }
  const auto subs = app.get_subcommands();
  p.command = FindCommand(subs.empty() ? "" : subs.front()->get_name());
  // "help webui": the parser takes the topic for a second command.
  if (p.command->name == "help" && subs.size() > 1) p.args.insert(p.args.begin(), subs[1]->get_name());
  if (p.flags.help) {
    fmt::print("{}", HelpText(*p.command));
    return 0;
  }
  // Runs before every command's action.
  if (p.flags.show_version) {
    fmt::print("{}\n", util::BuildVersion());
    return 0;
  }
  if (p.flags.show_full_version) {
    fmt::print("{}\n", util::VersionFull());
    return 0;
  }
  const util::Error err = p.command->run(Invocation{p.flags, p.args, *p.command});
  if (!err) return 0;
  std::fflush(stdout);
  // A client command that is not ready says why; that is no error.
  if (const auto* status = err.As<ExitStatus>()) {
    fmt::print(stderr, "{}\n", err);
    return status->code;
  }
  fmt::print(stderr, "Error: {}\n", err);
  if (err.As<UsageError>()) fmt::print(stderr, "\n{}", HelpText(*p.command));
  if (err.Is(kErrPause)) waitForKey();
  return 1;
}

}  // namespace tunlab::cli
