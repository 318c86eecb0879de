// `webui`: open the Web UI in the installed app, or enable it and open the install page.
#include <fmt/core.h>

#include "build_settings.h"
#include "cli/commands.h"
#include "env/env.h"
#include "util/helpers.h"
#include "util/url.h"

namespace tunlab::cli {
namespace {

// Opens the Web UI through a URL that carries the service's address and password, using the wss
// scheme when a certificate is configured and ws otherwise. Without --init the URL goes to the
// installed app's own protocol; with it, the port is enabled if needed and the install page is
// opened with the same query.
std::string ConnectionQuery(const config::Config& c) {
  const std::string scheme = c.WebUiCert.empty() ? "ws://" : "wss://";
  return util::EncodeForm({{"host", scheme + c.GetWebUiAddr()}, {"token", c.WebUiPass}});
}

util::Error OpenConnect(const config::Config& c) {
  if (auto err = util::OpenUrl("web+tunlabl://connect?" + ConnectionQuery(c), env::InDocker())) {
    return util::Errorf("{}无法打开 Web UI URL, 请确认是否已正确安装 PWA 并允许 web+tunlabl:// 协议:\n    {}", errPause,
                        err);
  }
  return {};
}

util::Error InitAndOpenInstall(config::Config& c) {
  // A port of zero or less counts as disabled. A port that is already set is kept, and then the
  // file isn't rewritten.
  if (c.WebUiPort <= 0) {
    c.Lock();
    c.WebUiPort = 7102;
    c.Unlock();
    if (auto err = c.Save()) return util::Errorf("{}无法更新配置文件: {}", errPause, err);
    fmt::print("配置文件已更新, 请重启服务\n\n");
  }
  const std::string address = fmt::format("{}/?install&{}", build::kWebUiBase, ConnectionQuery(c));
  // Printed and flushed before the browser is tried, because the error below tells the user to
  // open the URL shown above.
  fmt::print("PWA 安装 URL: \n{}\n", address);
  std::fflush(stdout);
  if (auto err = util::OpenUrl(address, env::InDocker())) {
    return util::Errorf("{}打开 Web UI 安装 URL 失败, 请手动访问上方的 URL 安装 PWA: {}", errPause, err);
  }
  return {};
}

}  // namespace

util::Error RunWebUi(const Invocation& in) {
  auto cfg = config::LoadConfig(in.flags.config_path);
  if (!cfg) return util::Errorf("配置文件加载失败: {}", cfg.Err());
  return in.flags.webui_init ? InitAndOpenInstall(**cfg) : OpenConnect(**cfg);
}

}  // namespace tunlab::cli
