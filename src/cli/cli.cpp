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

const util::Error errPause = util::Error::Sentinel("");

namespace {

struct Parsed {
  Flags flags;
  std::vector<std::string> args;
  const CommandInfo* command = nullptr;
};

void AddFlags(CLI::App& app, Flags& f) {
  app.set_help_flag();
  app.add_flag("-h,--help", f.help);
  app.add_flag("-v,--version", f.show_version);
  app.add_flag("-V,--version-full", f.show_full_version);
  app.add_option("-c,--config", f.config_path);
  app.add_flag("--force-root", f.force_root);
  app.add_flag("--systemd", f.systemd);
}

// The flags a client command's row lists, bound by name.
void AddClientFlags(CLI::App& sub, const CommandInfo& cmd, ClientFlags& f) {
  for (const FlagInfo& flag : cmd.flags) {
    const std::string names = (flag.shorthand ? std::string("-") + flag.shorthand + "," : "") + "--" + flag.name;
    if (flag.name == "socket") sub.add_option(names, f.socket);
    if (flag.name == "json") sub.add_flag(names, f.json);
    if (flag.name == "lines") sub.add_option(names, f.lines);
    if (flag.name == "follow") sub.add_flag(names, f.follow);
    if (flag.name == "tunnel") {
      sub.add_option(names, f.tunnels)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    if (flag.name == "level") sub.add_option(names, f.level);
    // A bare --wait waits 30 s; --wait=N, never the next word, sets another time.
    if (flag.name == "wait") sub.add_flag("--wait{30}", f.wait);
    if (flag.name == "check") sub.add_flag(names, f.check);
    if (flag.name == "yes") sub.add_flag(names, f.yes);
    if (flag.name == "timeout") sub.add_option(names, f.timeout);
  }
}

CLI::App* AddCommand(CLI::App& root, const CommandInfo& cmd, Parsed& p) {
  auto* sub = root.add_subcommand(cmd.name);
  AddFlags(*sub, p.flags);
  sub->add_option("args", p.args);
  if (cmd.name == "webui") sub->add_flag("--init", p.flags.webui_init);
  AddClientFlags(*sub, cmd, p.flags.client);
  return sub;
}

// The parser's words for a bad command line, in the form users of such tools know.
std::string ParseErrorText(const CLI::ParseError& e, const std::vector<std::string>& root_args) {
  if (!root_args.empty()) return fmt::format("unknown command \"{}\" for \"tunlab-service\"", root_args.front());
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::string what = extras->what();
    auto pos = what.find(": ");
    return fmt::format("unknown flag: {}", pos == std::string::npos ? what : what.substr(pos + 2));
  }
  return e.what();
}

void WaitForKey() {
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
  AddFlags(app, p.flags);
  app.add_flag("--daemon", p.flags.daemon);
  app.add_option("args", root_args);
  for (const auto& c : Commands()) {
    if (!c.name.empty()) AddCommand(app, c, p);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "Error: {}\n", ParseErrorText(e, root_args));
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
  if (err.Is(errPause)) WaitForKey();
  return 1;
}

}  // namespace tunlab::cli
