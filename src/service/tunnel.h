// The supervisor of one tunnel: keeps its frpc process in line with the
// tunnel's enabled flag, one main-loop tick at a time, and follows frpc's
// reports on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "grpc_service.pb.h"
#include "log/logger.h"
#include "service/stats.h"
#include "service/tunnel_host.h"
#include "service/tunnel_log.h"
#include "util/done.h"
#include "util/error.h"
#include "util/process.h"
#include "util/wait_group.h"

namespace tunlab::service {

// Ticks of 100 ms.
inline constexpr int kCrashDelayTicks = 50;
inline constexpr int kCrashLimit = 3;
inline constexpr int kStartTimeoutTicks = 600;
inline constexpr int kStopGraceTicks = 35;
inline constexpr std::chrono::seconds kExitGrace{3};
inline constexpr int kExitReprobeVersion = 1;
inline constexpr int kExitFatal = 23;

inline constexpr std::string_view kFrpcWorkingDirectory = "FrpcWorkingDirectory";

// frpc's command line for a feature level; `cfg_size` is the length of the
// configuration text passed on standard input (levels 4 and up).
std::vector<std::string> FrpcArgs(int level, const config::Config& cfg, int pid, const std::string& access_key,
                                  std::int32_t tunnel_id, std::size_t cfg_size);

// What a report says; frpc numbers them on the wire.
enum ReportType : int {
  kReportRunning = 1,    // the tunnel is up, with an optional message
  kReportFailed = 2,     // a fatal error: the tunnel is switched off
  kReportTraffic = 3,    // "down,up,connections"
  kReportFrpcState = 4,  // frpc's own state number
};

// A report line on frpc's standard error: 0x08, then the first two digits at
// a word start, then at least one more character.
struct ReportLine {
  int type;  // a ReportType, or one this daemon does not know
  std::string payload;
};
std::optional<ReportLine> ParseReportLine(std::string_view line);

// What a quiet tick (one that would change nothing) answers, kept apart
// from its supervisor: the slots of many supervisors lie side by side, so the
// main loop's pass over steady tunnels reads a few cache lines instead of
// one cold line of each.
struct TickSlot {
  std::atomic<bool> quiet{false};
  std::atomic<bool> enabled{false};
  std::atomic<::Tunnel_State> state{::Tunnel_State_IDLE};
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  static std::shared_ptr<Tunnel> Create(TunnelHost& host, ::Tunnel message);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // What the main loop takes from a tick, under the one lock the tick holds.
  struct TickOutcome {
    bool enabled = false;
    ::Tunnel_State state = ::Tunnel_State_IDLE;
    std::optional<TunnelFigures> figures;  // asked for, and the tunnel has statistics
  };
  // One main-loop step: start, stop, restart and time-outs. Broadcasts the
  // tunnel at the end when a client-visible field changed.
  TickOutcome Tick(bool figures = false);
  // The answer of a quiet tick without figures, from the slot alone; none
  // when the tick has work (then Tick). A stale "quiet" only defers an event
  // to the next tick: it is cleared under the supervisor's lock, after the
  // change it stands for.
  static std::optional<TickOutcome> QuietTick(const TickSlot& slot, bool figures) {
    if (figures || !slot.quiet.load(std::memory_order_acquire)) return std::nullopt;
    return TickOutcome{slot.enabled.load(std::memory_order_relaxed), slot.state.load(std::memory_order_relaxed),
                       std::nullopt};
  }
  const TickSlot& Slot() const { return *slot_; }
  void SetEnabled(bool enabled);
  // Takes the API's new description, keeping the daemon-side fields.
  void UpdateFrom(const ::Tunnel& message);
  // Asks a running frpc to stop; `wg` is marked done once it has exited or
  // been killed after 3 s. The caller discards the supervisor afterwards.
  void RequestExit(util::WaitGroup& wg);
  // Stops the process and starts it again with a fresh configuration.
  void RequestRestart();
  // One report from frpc's standard error.
  void Report(int type, const std::string& payload);
  // The handler the watcher calls with each standard error line of the
  // current process (none: one that drops every line). A line that reaches
  // it after the process has been replaced no longer counts; tests keep one
  // to deliver such a late line.
  std::function<void(const std::string&)> StderrHandler();

  // Copies taken under the supervisor's lock.
  ::Tunnel Message() const;
  std::int32_t GetId() const;
  std::string GetName() const;
  bool GetEnabled() const;
  ::Tunnel_State GetState() const;
  std::int32_t GetFrpcState() const;
  // Crashes in a row, and while a restart is scheduled for an enabled
  // tunnel, about when it is due (ticks stretch with the main loop's work).
  struct RestartInfo {
    int attempt = 0;
    std::optional<std::chrono::system_clock::time_point> next_try;
  };
  RestartInfo Restart() const;
  // The traffic figures, present while the tunnel is enabled by SetEnabled.
  std::optional<::StatsEntry> Stats() const;

  // A change of state with its time (Unix seconds).
  struct StateChange {
    ::Tunnel_State state;
    std::int64_t time;
  };
  static constexpr std::size_t kStateHistory = 16;

  // What clients list beside the message.
  struct Record {
    ::Tunnel message;
    std::optional<::StatsEntry> stats;
    int restarts = 0;              // starts after a crash since the supervisor was made
    std::int64_t state_since = 0;  // Unix seconds of the last change of state, or of the supervisor's making
    std::optional<TunnelProblem> last_problem;
    std::vector<StateChange> history;  // oldest first, at most kStateHistory
  };
  Record GetRecord() const;

  // Waits until the current process has ended and been collected; true at
  // once when there is none. For tests and diagnostics.
  bool AwaitExitFor(std::chrono::milliseconds timeout) const;

 private:
  // One started frpc: the process and its exit queue, closed once both
  // output streams have ended and the process has been collected.
  struct Process {
    std::shared_ptr<util::ChildProcess> child;
    util::Done exited;
    bool status_handled = false;  // guarded by the supervisor's lock
    std::mutex hooks_mu;
    bool hooks_fired = false;
    std::vector<std::function<void()>> hooks;
    // Runs fn once the process has exited (at once if it has).
    void OnExit(std::function<void()> fn);
    void MarkExited();
  };

  Tunnel(TunnelHost& host, ::Tunnel message);

  // Every change of state goes through here, so that the history sees the
  // ones that a tick undoes before clients hear of them.
  void setState(::Tunnel_State state);
  void crash(const util::Error& err);
  void tickLocked();
  bool handleCrash();
  void completeStop();
  void start();
  util::Error spawn(int level);
  void fetchConfig(const std::string& version);
  void reset();
  void resetWithCounters();
  void broadcastIfUpdated();
  util::Error writeStdin(std::string_view text);

  // The watcher has collected p and read its output.
  void noteExit(const Process* p);
  void onStdout(const std::string& line, int& examined);
  std::function<void(const std::string&)> stderrHandler(std::shared_ptr<const Process> from);
  void onStderr(const std::string& line, const Process* from);
  void reportLocked(int type, std::string_view payload);
  void reportTraffic(std::string_view payload);
  void alert(::Log_Level level, const std::string& source, const std::string& text);
  void scheduleRestart();
  void event(std::string_view kind, std::string message);

  // The tick is quiet when the next one would change nothing unless an
  // event comes first (a report, the exit, a call); every such event clears
  // it under the lock.
  void wakeTick() { slot_->quiet.store(false, std::memory_order_relaxed); }
  void noteQuiet();
  TickSlot* const slot_;

  TunnelHost& host_;
  TunnelLog log_;

  mutable std::mutex mu_;
  ::Tunnel msg_;
  std::optional<::StatsEntry> stats_;
  bool updated_ = false;
  std::shared_ptr<Process> proc_;  // the process, its standard input and its exit queue
  // proc_ has exited; set before its exit queue closes, so whoever saw the
  // queue closed and then ticks finds it.
  bool proc_ended_ = false;
  bool stdin_backlog_ = false;  // its standard input holds bytes the pipe did not take yet
  bool running_ = false;
  bool restart_ = false;
  int delay_ticks_ = 0;
  int crash_count_ = 0;
  std::string cfg_;
  bool fetching_cfg_ = false;
  bool start_refused_ = false;  // the last start found no thread for the fetch

  // For GetRecord.
  int restarts_ = 0;
  bool after_crash_ = false;  // the next start is a restart
  std::int64_t state_since_ = 0;
  // Oldest first. A vector: a deque's first block alone is 512 bytes, for a
  // history that mostly holds three or four changes.
  std::vector<StateChange> history_;
  // Read once: config.json alone sets it.
  const config::RestartPolicy policy_;
  int running_ticks_ = 0;
  std::string crash_text_;  // what the last crash said, for the hooks
  std::optional<std::chrono::system_clock::time_point> next_try_;
};

}  // namespace tunlab::service
