// The command tree's texts: help pages and shell completion scripts.
#include "cli/command_table.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace tunlab::cli {
namespace {

// Holds the command table and renders text from it: help pages, and completion scripts for bash
// and zsh. Commands() and InheritedFlags() are built on first use and then only read, so
// references and pointers into them stay valid while the program runs. The help flag is in neither
// table; each renderer appends it through HelpFlag. The root is the row with the empty name and
// must stay first, because the script builders take it with front().
constexpr const char* kProgram = "tunlab-service";

std::string flagLeft(const FlagInfo& f) {
  std::string left = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name) : fmt::format("      --{}", f.name);
  if (!f.type.empty()) left += " " + f.type;
  return left;
}

std::string flagRight(const FlagInfo& f) {
  if (!f.type.empty() && !f.default_value.empty()) return fmt::format("{} (default \"{}\")", f.usage, f.default_value);
  return f.usage;
}

std::string flagBlock(std::vector<FlagInfo> flags) {
  std::sort(flags.begin(), flags.end(), [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const auto& f : flags) width = std::max(width, flagLeft(f).size());
  std::string out;
  for (const auto& f : flags) out += fmt::format("{:<{}}   {}\n", flagLeft(f), width, flagRight(f));
  return out;
}

// The flags about the daemon's own files, which a client command leaves alone.
const std::vector<std::string> kClientHidden{"config", "force-root", "systemd"};

std::vector<FlagInfo> visibleInherited(const CommandInfo& cmd) {
  const auto& hidden = cmd.kind == CommandKind::kClient ? kClientHidden : cmd.hidden_inherited;
  std::vector<FlagInfo> out;
  for (const auto& f : InheritedFlags()) {
    if (std::find(hidden.begin(), hidden.end(), f.name) == hidden.end()) out.push_back(f);
  }
  return out;
}

std::string rootHelp(const CommandInfo& root) {
  std::string out = root.short_help + "\n\nUsage:\n";
  out += fmt::format("  {} [flags]\n  {} [command]\n\nAvailable Commands:\n", kProgram, kProgram);
  std::vector<const CommandInfo*> subs;
  for (const auto& c : Commands()) {
    if (!c.name.empty()) subs.push_back(&c);
  }
  std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::size_t width = 11;
  for (auto* c : subs) width = std::max(width, c->name.size());
  for (auto* c : subs) out += fmt::format("  {:<{}} {}\n", c->name, width, c->short_help);
  auto flags = root.flags;
  for (const auto& f : InheritedFlags()) flags.push_back(f);
  flags.push_back(HelpFlag(root));
  out += "\nFlags:\n" + flagBlock(flags);
  out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", kProgram);
  return out;
}

// ---- Binders: the value each flag fills ----

template <class T>
T& flagTarget(Flags& f, T Flags::*member) {
  return f.*member;
}

template <class T>
T& flagTarget(Flags& f, T ClientFlags::*member) {
  return f.client.*member;
}

// A switch for a boolean, an option taking one value for anything else.
template <auto kMember>
CLI::Option* fill(CLI::App& app, const std::string& names, Flags& f) {
  auto& target = flagTarget(f, kMember);
  if constexpr (std::is_same_v<std::remove_reference_t<decltype(target)>, bool>) {
    return app.add_flag(names, target);
  } else {
    return app.add_option(names, target);
  }
}

// Repeatable: every --tunnel adds one.
CLI::Option* fillTunnels(CLI::App& app, const std::string& names, Flags& f) {
  return app.add_option(names, f.client.tunnels)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// A bare --wait waits 30 s; --wait=N, never the next word, sets another time.
CLI::Option* fillWait(CLI::App& app, const std::string& names, Flags& f) {
  return app.add_flag(names + "{30}", f.client.wait);
}

CLI::Option* fillHelp(CLI::App& app, const std::string& names, Flags& f) { return app.add_flag(names, f.help); }

}  // namespace

const std::vector<FlagInfo>& InheritedFlags() {
  static const std::vector<FlagInfo> flags = {
      {"version", 'v', "", "show version", "", fill<&Flags::show_version>},
      {"version-full", 'V', "", "show full version with build info", "", fill<&Flags::show_full_version>},
      {"config", 'c', "string", "config file", "config.json", fill<&Flags::config_path>, true},
      {"force-root", 0, "", "force run as root, make sure you know what you are doing", "", fill<&Flags::force_root>},
      {"systemd", 0, "", "systemd mode, remove timestamp from stdout logging", "", fill<&Flags::systemd>},
  };
  return flags;
}

FlagInfo HelpFlag(const CommandInfo& cmd) {
  return {"help", 'h', "", "help for " + (cmd.name.empty() ? std::string(kProgram) : cmd.name), "", fillHelp};
}

std::string OptionNames(const FlagInfo& flag) {
  return (flag.shorthand ? std::string("-") + flag.shorthand + "," : "") + "--" + flag.name;
}

const std::vector<std::string>& Shells() {
  static const std::vector<std::string> shells{"bash", "zsh"};
  return shells;
}

namespace {

const FlagInfo kSocketFlag{"socket",
                           0,
                           "string",
                           "the daemon's control socket (default: $TUNLAB_SERVICE_SOCK, "
                           "/run/tunlab-service/control.sock, $XDG_RUNTIME_DIR/tunlab-service.sock, "
                           "/tmp/tunlab-service.sock)",
                           "",
                           fill<&ClientFlags::socket>,
                           true};
const FlagInfo kJsonFlag{"json", 0, "", "print JSON for scripts", "", fill<&ClientFlags::json>};

}  // namespace

std::vector<FlagInfo> OwnFlags(const CommandInfo& cmd) {
  auto flags = cmd.flags;
  if (cmd.kind == CommandKind::kClient) flags.push_back(kSocketFlag);
  return flags;
}

const std::vector<CommandInfo>& Commands() {
  constexpr auto kClient = CommandKind::kClient;
  static const std::vector<CommandInfo> commands = {
      {"",
       "tunlab-service",
       "tunlab-service is the core daemon of OrvexFrp Launcher",
       {{"daemon", 0, "", "launch the daemon", "", fill<&Flags::daemon>}},
       {},
       RunDaemon},
      {"remote-conf",
       "remote-conf [0(disable)/1(enable)] [token] [remote_mgmt_key]",
       "Set remote management key on existing config file interactively or not",
       {},
       {"config"},
       RunRemoteConf},
      {"remote-kdf",
       "remote-kdf <plain text key>",
       "Generate base64 encoded PBKDF2 result of remote management key",
       {},
       {"config"},
       RunRemoteKdf},
      {"webui",
       "webui",
       "Open or initialize the WebUI",
       {{"init", 0, "", "enable WebUI in config, then open PWA install page", "", fill<&Flags::webui_init>}},
       {},
       RunWebUi},
      {"status",
       "status [--json]",
       "Show the daemon's version, login, tunnel counts, update state, Web UI and files",
       {kJsonFlag},
       {},
       RunStatus,
       kClient},
      {"tunnels",
       "tunnels [--json]",
       "List the tunnels: state, addresses, traffic, restarts and last problem",
       {kJsonFlag},
       {},
       RunTunnels,
       kClient},
      {"enable",
       "enable ID|NAME... [--wait[=SECONDS]]",
       "Switch tunnels on",
       {{"wait", 0, "", "wait until each is RUNNING, 30 s or --wait=SECONDS", "", fillWait}},
       {},
       RunEnable,
       kClient},
      {"disable", "disable ID|NAME...", "Switch tunnels off", {}, {}, RunDisable, kClient},
      {"log",
       "log [-n N] [-f] [--tunnel ID|NAME] [--level LEVEL] [--json]",
       "Print the daemon's log, and with -f follow it",
       {{"lines", 'n', "int", "only the last N records of the backlog", "", fill<&ClientFlags::lines>},
        {"follow", 'f', "", "then print every new record until interrupted", "", fill<&ClientFlags::follow>},
        {"tunnel", 0, "string", "only the records of this tunnel (id or name)", "", fillTunnels},
        {"level", 0, "string", "only this level and above: Debug, Info, Warn, Error, Fatal", "",
         fill<&ClientFlags::level>},
        kJsonFlag},
       {},
       RunLog,
       kClient},
      {"login",
       "login [KEY|-]",
       "Log in with an access key: the argument, standard input for -, else asked for",
       {},
       {},
       RunLogin,
       kClient},
      {"logout", "logout", "Log out", {}, {}, RunLogout, kClient},
      {"stop", "stop", "Stop the daemon and wait until it has stopped (15 s at most)", {}, {}, RunStop, kClient},
      {"update",
       "update [--check] [--yes]",
       "Check for an update, download it and install it after a confirmation",
       {{"check", 0, "", "only check and show what is offered", "", fill<&ClientFlags::check>},
        {"yes", 0, "", "install without asking", "", fill<&ClientFlags::yes>}},
       {},
       RunUpdate,
       kClient},
      {"wait",
       "wait [--timeout SECONDS] [--tunnel ID|NAME]...",
       "Wait until the daemon answers, is logged in and every enabled (or named) tunnel is RUNNING",
       {{"timeout", 0, "int", "give up after this many seconds", "60", fill<&ClientFlags::timeout>},
        {"tunnel", 0, "string", "wait for this tunnel (id or name) instead of every enabled one; repeatable", "",
         fillTunnels}},
       {},
       RunWait,
       kClient},
      {"metrics", "metrics", "Print the daemon's metrics in the Prometheus text format", {}, {}, RunMetrics, kClient},
      {"help",
       "help [command]",
       "Help about any command",
       {},
       {},
       RunHelp,
       CommandKind::kLocal,
       ArgWords::kCommandNames},
      {"completion",
       "completion [bash|zsh]",
       "Generate the autocompletion script for the specified shell",
       {},
       {},
       RunCompletion,
       CommandKind::kLocal,
       ArgWords::kShells},
  };
  return commands;
}

// An empty name finds the root, since that is how its row is stored. The result is null for an
// unknown name and otherwise points into the static table, so the caller must not free it.
const CommandInfo* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string HelpText(const CommandInfo& cmd) {
  if (cmd.name.empty()) return rootHelp(cmd);
  std::string out = cmd.short_help + "\n\nUsage:\n";
  out += fmt::format("  {} {} [flags]\n", kProgram, cmd.use);
  auto flags = OwnFlags(cmd);
  flags.push_back(HelpFlag(cmd));
  out += "\nFlags:\n" + flagBlock(flags);
  if (auto inherited = visibleInherited(cmd); !inherited.empty()) out += "\nGlobal Flags:\n" + flagBlock(inherited);
  return out;
}

namespace {

std::vector<std::string> flagWords(const CommandInfo& cmd) {
  std::vector<std::string> words;
  auto add = [&](const FlagInfo& f) {
    words.push_back("--" + f.name);
    if (f.shorthand) words.push_back(std::string("-") + f.shorthand);
  };
  for (const auto& f : OwnFlags(cmd)) add(f);
  for (const auto& f : InheritedFlags()) add(f);
  add(HelpFlag(cmd));
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "-c|--config|--socket": the flags that take a value, as a case pattern.
std::string valueFlagPattern(bool files_only) {
  std::vector<std::string> words;
  auto add = [&](const FlagInfo& f) {
    if (f.type.empty() || (files_only && !f.names_file)) return;
    for (const std::string& w : {f.shorthand ? std::string("-") + f.shorthand : std::string(), "--" + f.name}) {
      if (!w.empty() && std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
  };
  for (const auto& f : InheritedFlags()) add(f);
  for (const auto& c : Commands()) {
    for (const auto& f : OwnFlags(c)) add(f);
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

std::string bashScript() {
  std::string cases;
  std::vector<std::string> names;
  for (const auto& c : Commands()) {
    if (!c.name.empty()) names.push_back(c.name);
  }
  for (const auto& c : Commands()) {
    if (c.name.empty()) continue;
    std::string words = join(flagWords(c));
    if (c.arg_words == ArgWords::kCommandNames) words += " " + join(names);
    if (c.arg_words == ArgWords::kShells) words += " " + join(Shells());
    cases += fmt::format("    {}) words=\"{}\" ;;\n", c.name, words);
  }
  const auto root_words = join(flagWords(Commands().front())) + " " + join(names);
  return fmt::format(
      "# bash completion for {0}\n"
      "_tunlab_service() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" cmd=\"\" words w i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in {3}) ((i++)) ;; -*) ;; *) cmd=\"$w\"; break ;; esac\n"
      "  done\n"
      "  case \"${{COMP_WORDS[COMP_CWORD-1]}}\" in\n"
      "    {4}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "    {3}) return ;;\n"
      "  esac\n"
      "  case \"$cmd\" in\n"
      "{1}"
      "    *) words=\"{2}\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -F _tunlab_service {0}\n",
      kProgram, cases, root_words, valueFlagPattern(false), valueFlagPattern(true));
}

std::string zshFlagSpecs(const CommandInfo& cmd) {
  std::string out;
  auto add = [&](const FlagInfo& f) {
    std::string usage = f.usage;
    std::replace(usage.begin(), usage.end(), '\'', ' ');
    std::string arg;
    if (f.names_file) {
      arg = ":file:_files";
    } else if (!f.type.empty()) {
      arg = ":" + f.type + ":";
    }
    if (f.shorthand) {
      out += fmt::format("    '(-{0} --{1})'{{-{0},--{1}}}'[{2}]{3}' \\\n", f.shorthand, f.name, usage, arg);
    } else {
      out += fmt::format("    '--{}[{}]{}' \\\n", f.name, usage, arg);
    }
  };
  for (const auto& f : OwnFlags(cmd)) add(f);
  for (const auto& f : InheritedFlags()) add(f);
  add(HelpFlag(cmd));
  return out;
}

std::string zshScript() {
  std::string subs;
  std::string cases;
  for (const auto& c : Commands()) {
    if (c.name.empty()) continue;
    subs += fmt::format("    '{}:{}'\n", c.name, c.short_help);
    cases += fmt::format("    {})\n      _arguments \\\n{}      '*::arg:->args'\n      ;;\n", c.name, zshFlagSpecs(c));
  }
  return fmt::format(
      "#compdef {0}\n"
      "compdef _tunlab_service {0}\n\n"
      "_tunlab_service() {{\n"
      "  local -a commands\n"
      "  commands=(\n{1}  )\n"
      "  local curcontext=\"$curcontext\" state line\n"
      "  _arguments -C \\\n{2}"
      "    '1: :->command' \\\n"
      "    '*::arg:->args'\n"
      "  case $state in\n"
      "  command) _describe -t commands 'command' commands ;;\n"
      "  args)\n"
      "    case $line[1] in\n{3}"
      "    esac\n"
      "    ;;\n"
      "  esac\n"
      "}}\n\n"
      "if [ \"$funcstack[1]\" = \"_tunlab_service\" ]; then\n"
      "  _tunlab_service \"$@\"\n"
      "fi\n",
      kProgram, subs, zshFlagSpecs(Commands().front()), cases);
}

}  // namespace

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  return "";
}

}  // namespace tunlab::cli
