#include "service/frpc_version.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/service_config.h"
#include "util/done.h"
#include "util/process.h"
#include "util/strings.h"
#include "util/thread_start.h"
#include "util/utf8.h"
#include "util/version.h"

namespace tunlab::service {
namespace {

// Minimum versions of feature levels 0 to 5.
constexpr std::array<std::string_view, 6> kFeatureTable = {
    "0.37.0-orvex-1.1", "0.45.0-orvex-3", "0.45.0-orvex-6.2", "0.45.0-orvex-7", "0.51.0-orvex-4", "0.51.0-orvex-7",
};

constexpr std::size_t kMaxLine = 64 * 1024;

bool validVersion(const std::string& v) {
  return v.size() >= 14 && std::isdigit(static_cast<unsigned char>(v[0])) &&
         (v.find("-orvex-") != std::string::npos || v.find("-tunlab-") != std::string::npos);
}

// Reads up to the first line end (or the end of the stream) until the
// deadline; a child that never ends its line cannot hold us longer.
std::string readFirstLine(int fd, std::chrono::steady_clock::time_point deadline) {
  util::LineSplitter lines(kMaxLine);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lines.Finish();
    } else {
      lines.Append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (auto line = lines.Next()) return *line;
    if (n <= 0) break;
  }
  return {};
}

}  // namespace

// The first newer entry wins, so the table must stay in ascending order. "0.45.0-orvex-5" is not
// below entries 0 and 1 but is below "0.45.0-orvex-6.2", giving level 2.
int FrpcFeatureLevel(std::string_view version) {
  for (std::size_t i = 0; i < kFeatureTable.size(); ++i) {
    if (util::FrpcVersionLessThan(version, kFeatureTable[i])) return static_cast<int>(i);
  }
  return kFrpcLevelLatest;
}

FrpcVersion::FrpcVersion(config::Config& cfg, std::string frpc_path, Hooks hooks)
    : cfg_(cfg), frpc_path_(std::move(frpc_path)), hooks_(std::move(hooks)) {}

FrpcVersionInfo FrpcVersion::GetFrpcVersion() const {
  std::shared_lock lk(mu_);
  return FrpcVersionInfo{version_, level_, loaded_};
}

void FrpcVersion::LoadFrpcVersion() {
  if (probing_.exchange(true)) return;
  std::uint64_t seconds;
  {
    std::shared_lock lk(cfg_.Mutex());
    seconds = cfg_.FrpcVersionTimeout;
  }
  if (auto version = probe(config::SettingSeconds(seconds))) {
    SetFrpcVersion(*version);
  } else {
    std::string last;
    {
      std::shared_lock lk(cfg_.Mutex());
      last = cfg_.LastFrpcVersion;
    }
    log_.Error("未获取到有效 frpc 版本, 将使用上次获取到的版本号 {}", last);
    SetFrpcVersion(last);
    std::unique_lock lk(mu_);
    loaded_ = false;
  }
  probing_.store(false);
}

std::optional<std::string> FrpcVersion::probe(std::chrono::milliseconds timeout) {
  util::SpawnOptions o;
  o.path = frpc_path_;
  o.args = {"-v"};
  o.pipe_stdout = true;
  auto started = util::ChildProcess::Start(o);
  if (!started) {
    const util::Error err = started.Err();
    if (err.As<util::PipeFailure>()) {
      log_.Error("无法获取 frpc 版本 (无法创建 stdout): {}", err.Text());
    } else {
      log_.Error("无法获取 frpc 版本: {}", err.Text());
    }
    return std::nullopt;
  }
  util::ChildProcess& child = **started;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  util::Done ended;
  auto waiter = util::StartThread<std::jthread>([&] {
    child.Wait();
    ended.Close();
  });
  if (!waiter) {
    log_.Error("无法获取 frpc 版本: {}", waiter.Err());
    (void)child.Kill();
    child.Wait();
    return std::nullopt;
  }
  const std::string first = readFirstLine(child.StdoutFd(), deadline);
  const auto left = deadline - std::chrono::steady_clock::now();
  if (!ended.WaitFor(std::max(left, std::chrono::steady_clock::duration::zero()))) {
    log_.Error("获取 frpc 版本超时");
    if (util::Error err = child.Kill()) log_.Error("无法终止版本号测试进程: {}", err.Text());
    return std::nullopt;
  }
  // frpc's own text: it goes into update states that clients decode strictly.
  std::string version = util::ToValidUtf8(util::Trim(first));
  if (!validVersion(version)) return std::nullopt;
  log_.Info("frpc 版本 {}", version);
  return version;
}

void FrpcVersion::SetFrpcVersion(const std::string& version) {
  {
    std::shared_lock lk(mu_);
    if (loaded_ && version_ == version) return;
  }
  const int level = FrpcFeatureLevel(version);
  {
    std::unique_lock lk(mu_);
    version_ = version;
    level_ = level;
    loaded_ = true;
  }
  if (level < kFrpcLevelLatest) log_.Warn("当前 frpc 版本过低, 无法正常使用部分功能, 请到官网下载最新版安装包覆盖安装");
  if (util::Error err = cfg_.Mutate([&](config::Config& c) { c.LastFrpcVersion = version; })) LogSaveError(err);
  if (hooks_.set_update_version) hooks_.set_update_version(version);
  if (hooks_.broadcast_update) hooks_.broadcast_update();
}

}  // namespace tunlab::service
