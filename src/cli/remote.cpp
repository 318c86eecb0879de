// `remote-kdf` and `remote-conf`: the remote-management key from the command line.
#include <fmt/core.h>

#include "cli/commands.h"
#include "env/env.h"
#include "util/crypto.h"

namespace tunlab::cli {

const util::Error kErrKeyTooShort = util::Error::Sentinel("远程管理密钥长度过短, 请至少输入 8 位字符");

util::Error RunRemoteKdf(const Invocation& in) {
  const auto& args = in.args;
  if (args.size() != 1) {
    fmt::print("{}", HelpText(in.command));
    return {};
  }
  if (args[0].size() < 8) return kErrKeyTooShort;
  fmt::print("{}", util::Base64Encode(util::DeriveRemoteMgmtKey(args[0])));
  std::fflush(stdout);
  return {};
}

util::Result<std::unique_ptr<util::SingletonLock>> AcquireSingleton() {
  // Success with a null pointer: callers test the Result for an error, not the pointer inside it.
  if (env::LockPath().empty()) return std::unique_ptr<util::SingletonLock>();
  auto lock = util::AcquireLock(env::LockPath(), env::Pid());
  if (!lock) return util::Errorf("singleton check failed, do not start duplicate process: {}", lock.Err());
  return lock;
}

util::Error RunRemoteConf(const Invocation& in) {
  const auto& args = in.args;
  auto lock = AcquireSingleton();
  if (!lock) return lock.Err();
  auto cfg = config::LoadConfig(in.flags.config_path);
  if (!cfg) return util::Errorf("failed to load config: {}", cfg.Err());
  config::Config& c = **cfg;
  // Anything but exactly three words opens the interactive form.
  if (args.size() != 3) {
    if (auto err = RunRemoteConfForm(c)) return util::Errorf("failed to save config: {}", err);
    return {};
  }
  // One lock spans the three assignments, so readers that take the mutex never see a mix of old
  // and new values.
  c.Lock();
  // Only the exact text "1" enables it; "true" disables.
  c.RemoteManagement = args[0] == "1";
  c.Token = args[1];
  c.RemoteManagementKey = util::DeriveRemoteMgmtKey(args[2]);
  c.Unlock();
  return c.Save();
}

}  // namespace tunlab::cli
