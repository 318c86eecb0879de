// Loading with its fallbacks, normalisation, saving and the locked accessors.
#include "config/config.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>

#include "config/config_json.h"
#include "config/files.h"
#include "config/webui_cert.h"
#include "env/env.h"
#include "util/helpers.h"
#include "util/host_port.h"

namespace tunlab::config {

std::chrono::seconds SettingSeconds(std::int64_t value) {
  return std::chrono::seconds(std::clamp<std::int64_t>(value, 0, kMaxSettingSeconds));
}

std::chrono::seconds SettingSeconds(std::uint64_t value) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(value, kMaxSettingSeconds)));
}
namespace {

constexpr std::size_t kWebUiPasswordLength = 24;

// Local time as YYYYMMDDhhmmss, the suffix of files moved aside.
std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// Reads one candidate file over `c`. Problems are printed, a malformed file
// is moved aside; true only when the file was read and parsed.
bool readInto(Config& c, const std::string& file, std::string_view what) {
  auto content = ReadFileIfExists(file);
  if (!content.Ok()) {
    fmt::print("failed to read {}: {}\n", what, content.Err());
    std::fflush(stdout);
    // Out of the way of the saves to come, which would otherwise turn it into
    // the backup and then overwrite it: it may hold the only access key.
    std::rename(file.c_str(), (file + ".error-" + localTimestamp()).c_str());
    return false;
  }
  if (!content->has_value()) return false;
  if (util::Error err = DecodeConfig(**content, c)) {
    fmt::print("failed to parse {}: {}\n", what, err);
    std::fflush(stdout);
    std::rename(file.c_str(), (file + ".error-" + localTimestamp()).c_str());
    return false;
  }
  return true;
}

void keepOneOf(std::string& value, std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  for (std::string_view a : allowed) {
    if (value == a) return;
  }
  value = fallback;
}

bool needsGeneratedCert(const Config& c) {
  return c.WebUiHost != "localhost" && !c.WebUiHost.starts_with(kWebUiUnsafeHostPrefix) && c.WebUiCert.empty() &&
         c.WebUiCertKey.empty();
}

}  // namespace

void Normalise(Config& c, std::string_view service_version) {
  c.Version = service_version;
  keepOneOf(c.ApiCaMode, {kCaModeEmbedded, kCaModeSystem, kCaModeNoVerify}, kCaModeEmbedded);
  if (c.WebUiPass.empty()) c.WebUiPass = util::RandomPassword(kWebUiPasswordLength);
  keepOneOf(c.WebUiOriginMode, {"strict", "tunlab", "any"}, "tunlab");
  if (needsGeneratedCert(c)) {
    // A failure leaves missing or broken files, which the Web UI server
    // reports when it loads them.
    (void)GenerateWebUiCert("webui.crt", "webui.key");
    c.WebUiCert = "webui.crt";
    c.WebUiCertKey = "webui.key";
  }
  keepOneOf(c.FrpcLogLevel, {"trace", "debug", "info", "warn", "error"}, "info");
  if (c.FrpcVersionTimeout == 0) c.FrpcVersionTimeout = 3;
  // No time limit at all would let one stalled API call hold a login, and
  // the lock it holds, for ever.
  if (c.ApiTimeout < 1) c.ApiTimeout = 30;
  keepOneOf(c.UpdateChannel, {"lts", "current", "beta", "edge"}, "current");
  if (service_version.find('-') != std::string_view::npos) c.UpdateInterval = 86400;
  keepOneOf(c.RemoteManagementAuthMode, {"totp", "nonce"}, "nonce");
  if (c.InstallationId.empty()) c.InstallationId = util::NewUuidV4();
  if (c.TunnelRestartPolicy) {
    keepOneOf(*c.TunnelRestartPolicy, {kRestartPolicyDefault, kRestartPolicyPersistent}, kRestartPolicyDefault);
  }
}

util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, bool in_docker) {
  if (path.empty()) return util::Error::New("failed to read config: bad path");
  auto c = std::make_shared<Config>();
  c->path_ = path;
  if (in_docker) c->WebUiHost = "0.0.0.0";

  // The backup is read over whatever a failed parse of the main file set.
  if (!readInto(*c, path, "config")) readInto(*c, path + ".bak", "backup config");
  Normalise(*c, util::BuildVersion());
  // A read-only directory must not stop the daemon; the object is used as loaded.
  (void)c->Save();
  return c;
}

util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path) { return LoadConfig(path, env::InDocker()); }

void Config::Upgrade() {
  if (Version != util::BuildVersion()) Version = util::BuildVersion();
}

// Saves run one at a time under saveMu_, which is taken before the data lock:
// the object is encoded under the data lock and written after it, so the
// readers that every request makes (the proxy setting among them) never wait
// for the disk, and the file still receives the changes in their order.
util::Error Config::writeEncoded(const util::Result<std::string>& text) {
  if (!text.Ok()) return text.Err();
  // Start-up saves the loaded object more than once, and mostly unchanged:
  // each write syncs the disk twice. When the file and its backup already
  // hold these bytes, writing would leave the directory as it is.
  if (HoldsPrivately(path_, *text) && HoldsPrivately(path_ + ".bak", *text)) return {};
  return WriteWithBackup(path_, *text, save_observer_);
}

util::Error Config::Save() {
  std::lock_guard saving(save_mu_);
  util::Result<std::string> text = [&] {
    std::shared_lock lock(mu_);
    return EncodeConfig(*this);
  }();
  return writeEncoded(text);
}

util::Error Config::Mutate(const std::function<void(Config&)>& change) {
  std::lock_guard saving(save_mu_);
  util::Result<std::string> text = [&] {
    std::unique_lock lock(mu_);
    change(*this);
    return EncodeConfig(*this);
  }();
  return writeEncoded(text);
}

void Config::SetSaveObserver(std::function<void(WriteStep)> observer) {
  std::lock_guard saving(save_mu_);
  save_observer_ = std::move(observer);
}

std::string Config::GetToken() const { return readLocked(Token); }
bool Config::GetFrpcForceTLS() const { return readLocked(FrpcForceTLS); }
std::int64_t Config::GetFrpcTrafficOpt() const { return readLocked(FrpcTrafficOpt); }
bool Config::GetRemoteMgmt() const { return readLocked(RemoteManagement); }

RestartPolicy Config::GetRestartPolicy() const {
  std::shared_lock lock(mu_);
  RestartPolicy p;
  p.persistent = TunnelRestartPolicy == kRestartPolicyPersistent;
  if (TunnelRestartMaxDelay) p.max_delay = SettingSeconds(*TunnelRestartMaxDelay);
  return p;
}

std::vector<HookSetting> Config::GetHooks() const {
  std::shared_lock lock(mu_);
  return Hooks.value_or(std::vector<HookSetting>{});
}
std::int64_t Config::GetUpdateInterval() const { return readLocked(UpdateInterval); }

bool Config::GetRemoteMgmtCfg(std::span<std::uint8_t> buffer) const {
  std::shared_lock lock(mu_);
  if (!RemoteManagement) return false;
  const std::size_t stored = RemoteManagementKey ? RemoteManagementKey->size() : 0;
  const std::size_t n = std::min(stored, buffer.size());
  if (n > 0) std::copy_n(RemoteManagementKey->begin(), n, buffer.begin());
  return n == buffer.size();
}

std::string Config::GetWebUiAddr() const {
  std::string_view host = WebUiHost;
  if (host.starts_with(kWebUiUnsafeHostPrefix)) host.remove_prefix(kWebUiUnsafeHostPrefix.size());
  return util::JoinHostPort(host, std::to_string(WebUiPort));
}

}  // namespace tunlab::config
