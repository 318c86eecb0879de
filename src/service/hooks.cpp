// The hook queue with its window per kind and tunnel, and the runner that
// starts the programs and posts to the addresses.
#include "service/hooks.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "service/process_watcher.h"
#include "util/process.h"

namespace tunlab::service {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kKnownEvents[] = {kHookTunnelRunning, kHookTunnelFailing,   kHookTunnelDisabled,
                                             kHookLoginLost,     kHookUpdateAvailable, kHookDaemonStarted,
                                             kHookDaemonStopping};
// How long a killed command may take to let go of its pipes.
constexpr auto kKillGrace = 2s;
constexpr std::size_t kMaxLoggedAnswer = 4096;

bool isKnownEvent(std::string_view kind) {
  return std::find(std::begin(kKnownEvents), std::end(kKnownEvents), kind) != std::end(kKnownEvents);
}

// An address may carry a secret (a bot token in its path, a key in its
// query): logs name only its scheme and host.
std::string redactedUrl(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "URL";
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string host =
      url.substr(scheme_end + 3, host_end == std::string::npos ? std::string::npos : host_end - scheme_end - 3);
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return url.substr(0, scheme_end + 3) + host + "/...";
}

std::string describe(const config::HookSetting& h) {
  return !h.command.empty() ? h.command.front() : redactedUrl(h.url);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string HookTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::vector<std::string> HookEnvironment(const HookEvent& e) {
  return {
      "TUNLAB_EVENT=" + e.kind,
      "TUNLAB_TUNNEL_ID=" + (e.tunnel_id ? std::to_string(*e.tunnel_id) : std::string()),
      "TUNLAB_TUNNEL_NAME=" + e.tunnel_name,
      "TUNLAB_MESSAGE=" + e.message,
      "TUNLAB_TIME=" + HookTime(e.time),
  };
}

std::string HookJson(const HookEvent& e) {
  nlohmann::ordered_json j;
  j["event"] = e.kind;
  j["tunnel_id"] = e.tunnel_id ? nlohmann::ordered_json(*e.tunnel_id) : nlohmann::ordered_json(nullptr);
  j["tunnel_name"] = e.tunnel_id ? nlohmann::ordered_json(e.tunnel_name) : nlohmann::ordered_json(nullptr);
  j["message"] = e.message;
  j["time"] = HookTime(e.time);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the runner --------------------------------------------------------------

HookRunnerImpl::HookRunnerImpl(api::API& api, ProcessWatcher& processes) : api_(api), processes_(processes) {}

void HookRunnerImpl::Cancel() { cancel_.Close(); }

util::Error HookRunnerImpl::Run(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds limit) {
  if (cancel_.IsClosed()) return util::Error::New("守护进程正在退出");
  util::Error err;
  if (!hook.command.empty()) err = runCommand(hook, e, limit);
  if (!hook.url.empty()) {
    util::Error posted = postUrl(hook, e, limit);
    if (!err) err = std::move(posted);
  }
  return err;
}

util::Error HookRunnerImpl::runCommand(const config::HookSetting& hook, const HookEvent& e,
                                       std::chrono::milliseconds limit) {
  util::SpawnOptions o;
  o.path = hook.command.front();
  o.args.assign(hook.command.begin() + 1, hook.command.end());
  o.env = HookEnvironment(e);
  o.pipe_stdout = o.pipe_stderr = true;
  o.new_process_group = true;
  auto started = util::ChildProcess::Start(o);
  if (!started) return started.Err();
  std::shared_ptr<util::ChildProcess> child(std::move(*started));

  auto exited = std::make_shared<util::Done>();
  auto output = [log = log_, name = o.path](std::string line) mutable { log.Debug("钩子 {} 输出: {}", name, line); };
  if (util::Error err =
          processes_.Watch(child, ProcessWatcher::Handlers{output, output, [exited] { exited->Close(); }})) {
    (void)child->KillGroup();
    return err;
  }
  {
    std::mutex mu;
    std::condition_variable cv;
    util::Done::Watch on_exit(exited.get(), mu, cv);
    util::Done::Watch on_cancel(&cancel_, mu, cv);
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return exited->IsClosed() || cancel_.IsClosed(); });
  }
  if (!exited->IsClosed()) {
    (void)child->KillGroup();
    // Once the group is gone its pipes close; a descendant that left the
    // group keeps them open, and the watcher follows it on its own.
    (void)exited->WaitFor(kKillGrace);
    if (cancel_.IsClosed()) return util::Error::New("守护进程正在退出, 已强制结束");
    return util::Errorf("{} 秒内未结束, 已强制结束", std::chrono::duration<double>(limit).count());
  }
  if (const int status = child->Wait(); status != 0) return util::Errorf("退出状态 {}", status);
  return {};
}

util::Error HookRunnerImpl::postUrl(const config::HookSetting& hook, const HookEvent& e,
                                    std::chrono::milliseconds limit) {
  const std::string shown = redactedUrl(hook.url);
  auto resp = api_.PostJson(&cancel_, hook.url, HookJson(e), limit);
  if (!resp) return util::Error::New(replaceAll(resp.Err().Text(), hook.url, shown));
  if (!resp->body.empty()) {
    log_.Debug("钩子 {} 应答: {}", shown, std::string_view(resp->body).substr(0, kMaxLoggedAnswer));
  }
  if (resp->status < 200 || resp->status >= 300) return util::Errorf("HTTP 状态 {}", resp->status);
  return {};
}

// ---- the queue -----------------------------------------------------------------

Hooks::Hooks(const std::vector<config::HookSetting>& settings, std::unique_ptr<HookRunner> runner, Options options)
    : runner_(std::move(runner)), opts_(options) {
  for (std::size_t i = 0; i < settings.size(); ++i) {
    config::HookSetting h = settings[i];
    std::erase_if(h.events, [&](const std::string& kind) {
      if (isKnownEvent(kind)) return false;
      log_.Warn("钩子配置第 {} 项: 未知事件 {}", i + 1, kind);
      return true;
    });
    if (h.events.empty() || (h.command.empty() && h.url.empty())) {
      log_.Warn("钩子配置第 {} 项无效: 需要 events 和 command 或 url, 已忽略", i + 1);
      continue;
    }
    if (!h.url.empty() && !h.url.starts_with("https://") && !h.url.starts_with("http://")) {
      log_.Warn("钩子配置第 {} 项无效: url 须以 https:// 或 http:// 开头, 已忽略", i + 1);
      continue;
    }
    kinds_.insert(h.events.begin(), h.events.end());
    hooks_.push_back(std::move(h));
  }
  if (hooks_.empty()) return;
  for (std::size_t i = 0; i < std::max<std::size_t>(opts_.max_running, 1); ++i) {
    workers_.emplace_back([this](std::stop_token st) { work(st); });
  }
}

Hooks::~Hooks() { Stop(0ms); }

bool Hooks::wanted(const std::string& kind) const { return kinds_.contains(kind); }

void Hooks::Fire(HookEvent e) {
  if (!wanted(e.kind)) return;
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    Slot& slot = slots_[SlotKey{e.kind, e.tunnel_id ? *e.tunnel_id : -1}];
    if (now >= slot.window_end) {
      slot.held.reset();  // this newer event stands for it
      dropped = enqueueLocked(e);
      slot.window_end = now + opts_.coalesce;
    } else {
      slot.held = std::move(e);
    }
    ++version_;
  }
  cv_.notify_all();
  warnDropped(dropped);
}

std::size_t Hooks::enqueueLocked(const HookEvent& e) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < hooks_.size(); ++i) {
    const auto& events = hooks_[i].events;
    if (std::find(events.begin(), events.end(), e.kind) == events.end()) continue;
    if (queue_.size() >= std::max<std::size_t>(opts_.queue_capacity, 1)) {
      queue_.pop_front();
      ++dropped;
    }
    queue_.push_back(Job{i, e});
  }
  return dropped;
}

std::optional<std::chrono::steady_clock::time_point> Hooks::releaseDueLocked(std::chrono::steady_clock::time_point now,
                                                                             std::size_t& dropped) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    if (now < slot.window_end) {
      if (slot.held && (!next || slot.window_end < *next)) next = slot.window_end;
      ++it;
    } else if (slot.held) {
      dropped += enqueueLocked(*slot.held);
      slot.held.reset();
      slot.window_end = now + opts_.coalesce;
      ++it;
    } else {
      it = slots_.erase(it);  // an idle window: forget it
    }
  }
  return next;
}

void Hooks::work(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    std::size_t dropped = 0;
    const auto next = releaseDueLocked(std::chrono::steady_clock::now(), dropped);
    if (dropped > 0) {
      lk.unlock();
      warnDropped(dropped);
      lk.lock();
    }
    if (queue_.empty()) {
      const std::uint64_t seen = version_;
      const auto woken = [&] { return !queue_.empty() || version_ != seen; };
      if (next) {
        cv_.wait_until(lk, st, *next, woken);
      } else {
        cv_.wait(lk, st, woken);
      }
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    const config::HookSetting& hook = hooks_[job.hook];
    if (util::Error err = runner_->Run(hook, job.event, opts_.limit)) {
      log_.Warn("钩子 {} 执行失败 ({}): {}", describe(hook), job.event.kind, err.Text());
    }
    lk.lock();
    --running_;
    cv_.notify_all();
  }
}

void Hooks::warnDropped(std::size_t n) {
  if (n > 0) log_.Warn("钩子队列已满, 已丢弃最早的 {} 个事件", n);
}

void Hooks::Stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      slots_.clear();
      cv_.wait_for(lk, grace, [&] { return queue_.empty() && running_ == 0; });
      queue_.clear();
    }
  }
  if (runner_) runner_->Cancel();
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

}  // namespace tunlab::service
