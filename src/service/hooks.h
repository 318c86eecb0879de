// Event hooks: programs and web addresses from config.json that are told
// when a tunnel comes up, fails or is switched off, when the login is lost,
// an update is offered and the daemon starts or stops. Firing an event never
// waits: events go through a bounded queue to at most two runs at a time,
// each with a time limit, and a burst of one kind for one tunnel is folded
// into at most one run per window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::api {
class API;
}

namespace tunlab::service {

class ProcessWatcher;

inline constexpr std::string_view kHookTunnelRunning = "tunnel_running";
inline constexpr std::string_view kHookTunnelFailing = "tunnel_failing";
inline constexpr std::string_view kHookTunnelDisabled = "tunnel_disabled";
inline constexpr std::string_view kHookLoginLost = "login_lost";
inline constexpr std::string_view kHookUpdateAvailable = "update_available";
inline constexpr std::string_view kHookDaemonStarted = "daemon_started";
inline constexpr std::string_view kHookDaemonStopping = "daemon_stopping";

struct HookEvent {
  std::string kind;
  std::optional<std::int32_t> tunnel_id;  // tunnel events only
  std::string tunnel_name;
  std::string message;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// An event of the daemon as a whole, not of one tunnel.
inline HookEvent DaemonEvent(std::string_view kind, std::string message = {}) {
  HookEvent e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The event as a command sees it: TUNLAB_EVENT, TUNLAB_TUNNEL_ID,
// TUNLAB_TUNNEL_NAME, TUNLAB_MESSAGE and TUNLAB_TIME ("NAME=value").
std::vector<std::string> HookEnvironment(const HookEvent& e);
// The same fields as the JSON object a URL hook is sent.
std::string HookJson(const HookEvent& e);
// UTC, RFC 3339 with seconds: "2027-01-01T23:14:07Z".
std::string HookTime(std::chrono::system_clock::time_point t);

// Delivers one event to one hook, within `limit`.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Returns once the run has finished, failed, or been cut off by its limit
  // or by Cancel. The error is what the one Warn of a failed run says.
  virtual util::Error Run(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds limit) = 0;
  // Ends every run in progress at once; later runs fail at once.
  virtual void Cancel() = 0;
};

// Commands run with the daemon's clean descriptor set, followed by the
// service's process watcher; URLs are posted through the API client's
// connection policy.
class HookRunnerImpl final : public HookRunner {
 public:
  HookRunnerImpl(api::API& api, ProcessWatcher& processes);

  // ---- HookRunner ----
  util::Error Run(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds limit) override;
  void Cancel() override;

 private:
  util::Error runCommand(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds limit);
  util::Error postUrl(const config::HookSetting& hook, const HookEvent& e, std::chrono::milliseconds limit);

  api::API& api_;
  ProcessWatcher& processes_;
  log::LoggerSourced log_{"Hooks"};
  util::Done cancel_;
};

class Hooks {
 public:
  struct Options {
    std::size_t queue_capacity = 64;
    std::size_t max_running = 2;
    std::chrono::milliseconds limit{10000};
    std::chrono::milliseconds coalesce{10000};
  };

  // Entries without events, without a command or URL, or with names it does
  // not know are reported with a Warn and left out.
  Hooks(const std::vector<config::HookSetting>& settings, std::unique_ptr<HookRunner> runner, Options options);
  Hooks(const std::vector<config::HookSetting>& settings, std::unique_ptr<HookRunner> runner)
      : Hooks(settings, std::move(runner), Options{}) {}
  ~Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Never waits; does nothing when no hook wants the event.
  void Fire(HookEvent e);
  // Gives what is queued and running until `grace` has passed, then cuts the
  // rest off; events held back by the window are dropped. Later events are
  // ignored.
  void Stop(std::chrono::milliseconds grace);

  std::size_t Configured() const { return hooks_.size(); }

 private:
  struct Job {
    std::size_t hook;
    HookEvent event;
  };
  // One kind for one tunnel: until `window_end`, later events wait in `held`.
  struct Slot {
    std::chrono::steady_clock::time_point window_end;
    std::optional<HookEvent> held;
  };
  using SlotKey = std::pair<std::string, std::int64_t>;

  bool wanted(const std::string& kind) const;
  // Under mu_; returns the number of jobs dropped to make room.
  std::size_t enqueueLocked(const HookEvent& e);
  // Moves held events whose window has ended into the queue; the earliest
  // window still holding one, if any.
  std::optional<std::chrono::steady_clock::time_point> releaseDueLocked(std::chrono::steady_clock::time_point now,
                                                                        std::size_t& dropped);
  void work(std::stop_token st);
  void warnDropped(std::size_t n);

  std::vector<config::HookSetting> hooks_;
  std::set<std::string> kinds_;  // wanted by some hook
  std::unique_ptr<HookRunner> runner_;
  const Options opts_;
  log::LoggerSourced log_{"Hooks"};

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::map<SlotKey, Slot> slots_;
  std::size_t running_ = 0;
  std::uint64_t version_ = 0;  // bumped by every Fire, so a waiting worker looks again
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace tunlab::service
