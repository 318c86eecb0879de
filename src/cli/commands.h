// The commands behind the command tree and the values its flags fill.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace tunlab::cli {

struct Flags {
  bool show_version = false;
  bool show_full_version = false;
  std::string config_path = "config.json";
  bool force_root = false;
  bool systemd = false;
  bool daemon = false;
  bool webui_init = false;
  bool help = false;
};

// Wrapped into an error by a command that wants the user to read the message
// before a console window closes; its text is empty.
extern const util::Error errPause;
extern const util::Error errKeyTooShort;

std::string Banner();

util::Error RunDaemon(const Flags& flags);
util::Error RunRemoteKdf(const std::vector<std::string>& args, bool& show_help);
util::Error RunRemoteConf(const Flags& flags, const std::vector<std::string>& args);
util::Error RunWebUi(const Flags& flags);

// The interactive remote-management form; an error when saving failed.
util::Error RunRemoteConfForm(config::Config& config);

}  // namespace tunlab::cli
