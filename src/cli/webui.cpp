// `webui`: open the Web UI in the installed app, or enable it and open the install page.
#include <cstdlib>

#include <fmt/core.h>

#include "build_settings.h"
#include "cli/commands.h"
#include "env/env.h"
#include "util/helpers.h"
#include "util/host_port.h"
#include "util/url.h"

namespace tunlab::cli {
namespace {

std::string connectionQuery(const config::Config& c) {
  const std::string scheme = c.WebUiCert.empty() ? "ws://" : "wss://";
  return util::EncodeForm({{"host", scheme + c.GetWebUiAddr()}, {"token", c.WebUiPass}});
}

// The Web UI served by the daemon itself, with its password: what a user
// without the app opens in any browser.
std::string localAddress(const config::Config& c) {
  std::string host = c.WebUiHost;
  if (host.starts_with(config::kWebUiUnsafeHostPrefix)) host.erase(0, config::kWebUiUnsafeHostPrefix.size());
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  return fmt::format("{}://{}/?{}", c.WebUiCert.empty() ? "http" : "https",
                     util::JoinHostPort(host, std::to_string(c.WebUiPort)), util::EncodeForm({{"token", c.WebUiPass}}));
}

// Where no opener can show the app: a container, or no desktop session.
bool noOpener() {
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return env::InDocker() || (!set("DISPLAY") && !set("WAYLAND_DISPLAY"));
}

util::Error openConnect(const config::Config& c) {
  const bool served = c.WebUiPort > 0;
  const auto print_local = [&] {
    if (served) fmt::print("{}\n", localAddress(c));
    std::fflush(stdout);
  };
  if (noOpener()) print_local();
  if (auto err = util::OpenUrl("web+tunlabl://connect?" + connectionQuery(c), env::InDocker())) {
    if (!noOpener()) print_local();
    return util::Errorf("{}无法打开 Web UI URL, 请确认是否已正确安装 PWA 并允许 web+tunlabl:// 协议:\n    {}",
                        kErrPause, err);
  }
  return {};
}

util::Error initAndOpenInstall(config::Config& c) {
  if (c.WebUiPort <= 0) {
    c.Lock();
    c.WebUiPort = 7102;
    c.Unlock();
    if (auto err = c.Save()) return util::Errorf("{}无法更新配置文件: {}", kErrPause, err);
    fmt::print("配置文件已更新, 请重启服务\n\n");
  }
  const std::string address = fmt::format("{}/?install&{}", build::kWebUiBase, connectionQuery(c));
  fmt::print("PWA 安装 URL: \n{}\n", address);
  std::fflush(stdout);
  if (auto err = util::OpenUrl(address, env::InDocker())) {
    return util::Errorf("{}打开 Web UI 安装 URL 失败, 请手动访问上方的 URL 安装 PWA: {}", kErrPause, err);
  }
  return {};
}

}  // namespace

util::Error RunWebUi(const Invocation& in) {
  auto cfg = config::LoadConfig(in.flags.config_path);
  if (!cfg) return util::Errorf("配置文件加载失败: {}", cfg.Err());
  return in.flags.webui_init ? initAndOpenInstall(**cfg) : openConnect(**cfg);
}

}  // namespace tunlab::cli
