// The root command: the banner, or the daemon itself.
#include <unistd.h>

#include <shared_mutex>
#include <system_error>

#include <fmt/core.h>

#include "build_settings.h"
#include "cli/commands.h"
#include "config/config.h"
#include "env/env.h"
#include "log/logger.h"
#include "service/service.h"
#include "util/helpers.h"
#include "util/version.h"

namespace tunlab::cli {

// Prints a banner unless --daemon is given, and otherwise starts the service in the foreground of
// this process. RunDaemon refuses root first, then takes the single-instance lock, loads the
// configuration, sets up logging and hands control to Service::Run, whose result becomes the
// command's result. Each step returns early on failure, so nothing later runs.
std::string Banner() {
  std::string out = fmt::format(
      "OrvexFrp Service {}\n\nThis is core daemon of OrvexFrp Launcher, it's not intended to be run directly.\n"
      "To launch in daemon mode, pass --daemon flag. Pass --help to see usage.\n\n",
      util::VersionFull());
  out += fmt::format("OrvexFrp: {}\n\nSource code:\n\t{}\n", build::kHomeUrl, build::kSourceServiceUrl);
  for (const auto* url : build::kSourceUiUrls) out += fmt::format("\t{}\n", url);
  return out;
}

namespace {

// The logger's keys, read once before anything else runs.
log::Settings logSettings(const config::Config& cfg) {
  std::shared_lock lock(cfg.Mutex());
  return log::Settings{.buffer_size = cfg.LogBufferSize,
                       .stdout_echo = cfg.LogStdout,
                       .stdout_time = cfg.LogStdoutTime,
                       .file = cfg.LogFile,
                       .file_keep_count = cfg.LogFileKeepCount};
}

}  // namespace

util::Error RunDaemon(const Invocation& in) {
  const Flags& flags = in.flags;
  if (!flags.daemon) {
    fmt::print("{}\n", Banner());
    return {};
  }
  if (!flags.force_root && ::getuid() == 0 && !env::InDocker()) {
    return util::Error::New("running daemon as root is not supported");
  }
  auto lock = AcquireSingleton();
  if (!lock) return lock.Err();
  auto cfg = config::LoadConfig(flags.config_path);
  if (!cfg) return util::Errorf("failed to load config: {}", cfg.Err());

  // The threads of the start (the logger's, the servers', the watchers')
  // may be refused by the system; the start then fails with its reason.
  // Work started later refuses its own tasks instead.
  try {
    if (auto err = log::InitLogger(logSettings(**cfg))) return err;
    if (flags.systemd) log::SetStdoutTime(false);

    service::ServiceOptions options;
    options.config = *cfg;
    options.socket_path = env::SocketPath();
    service::Service svc(std::move(options));
    return svc.Run();
  } catch (const std::system_error& e) {
    return util::Errorf("failed to start daemon: {}", e.what());
  }
}

}  // namespace tunlab::cli
