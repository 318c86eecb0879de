// The commands behind the command tree and the values its flags fill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "config/config.h"
#include "util/error.h"
#include "util/lock.h"

namespace tunlab::cli {

// The client commands' flags (a command takes only those its table row lists).
struct ClientFlags {
  std::string socket;
  bool json = false;
  int lines = -1;  // -n; below 0: the whole backlog
  bool follow = false;
  std::vector<std::string> tunnels;
  std::string level;
  std::string wait;  // --wait[=SECONDS]: empty when not given
  bool check = false;
  bool yes = false;
  std::string timeout = "60";
};

struct Flags {
  bool show_version = false;
  bool show_full_version = false;
  std::string config_path = "config.json";
  bool force_root = false;
  bool systemd = false;
  bool daemon = false;
  bool webui_init = false;
  bool help = false;
  ClientFlags client;
};

// One run of a command: the parsed flags, its positional words and its own
// row of the table (for the commands that print their help).
struct Invocation {
  const Flags& flags;
  const std::vector<std::string>& args;
  const CommandInfo& command;
};

// Wrapped into an error by a command that wants the user to read the message
// before a console window closes; its text is empty.
extern const util::Error kErrPause;
extern const util::Error kErrKeyTooShort;

std::string Banner();

// The handlers of the command table.
util::Error RunDaemon(const Invocation& in);
util::Error RunRemoteKdf(const Invocation& in);
util::Error RunRemoteConf(const Invocation& in);
util::Error RunWebUi(const Invocation& in);
util::Error RunHelp(const Invocation& in);
util::Error RunCompletion(const Invocation& in);
// Clients of the daemon's control socket.
util::Error RunStatus(const Invocation& in);
util::Error RunTunnels(const Invocation& in);
util::Error RunEnable(const Invocation& in);
util::Error RunDisable(const Invocation& in);
util::Error RunLog(const Invocation& in);
util::Error RunLogin(const Invocation& in);
util::Error RunLogout(const Invocation& in);
util::Error RunStop(const Invocation& in);
util::Error RunUpdate(const Invocation& in);
util::Error RunWait(const Invocation& in);
util::Error RunMetrics(const Invocation& in);

// The single-instance lock for commands that touch the configuration; no
// lock (and no error) where the environment names no lock file.
util::Result<std::unique_ptr<util::SingletonLock>> AcquireSingleton();

// The interactive remote-management form; an error when saving failed.
util::Error RunRemoteConfForm(config::Config& config);

}  // namespace tunlab::cli
