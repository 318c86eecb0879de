// The supervisor's state machine: every decision is taken in Tick under the
// supervisor's lock; the other operations only set flags for the next tick.
#include "service/tunnel.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "build_settings.h"
#include "service/restart_policy.h"

namespace tunlab::service {

// Supervises one frpc child for a tunnel and carries it through start, stop, crash and retry. From
// IDLE, start() has a task fetch the configuration when the version level is 4 or more; a later
// tick spawns frpc with these arguments and writes the configuration to its stdin. The watcher's
// callbacks bring back output lines and close Process::exited, which the next tick reads.
// delay_ticks_ is a single countdown shared by the start timeout, the stop grace and the crash
// back-off, so its meaning depends on the current state.
std::vector<std::string> FrpcArgs(int level, const config::Config& c, int pid, const std::string& access_key,
                                  std::int32_t tunnel_id, std::size_t cfg_size) {
  std::shared_lock lk(c.Mutex());
  std::vector<std::string> a = {"-n", "--watch", std::to_string(pid), "--report"};
  // Each threshold adds to the ones below it: level 4 can carry the TLS, DNS and statistics
  // options and takes its configuration on stdin, but gets neither --log_level nor --proxy.
  if (level >= 1 && c.FrpcForceTLS) a.push_back("--tunlab_tls");
  if (level >= 2) {
    if (c.ApiDnsSystemOnly) {
      a.push_back("--system_dns");
    } else if (c.ApiDnsEncryptedOnly) {
      a.push_back("--encrypt_dns");
    }
  }
  if (level >= 3 && c.FrpcEnableStats) a.insert(a.end(), {"--traffic_int", "1000"});
  if (level < 4) {
    a.insert(a.end(), {"-f", fmt::format("{}:{}", access_key, tunnel_id)});
  } else {
    a.insert(a.end(), {"--stdin_config", std::to_string(cfg_size)});
  }
  if (level >= 5) a.insert(a.end(), {"--log_level", c.FrpcLogLevel});
  if (level >= 6) a.insert(a.end(), {"--proxy", c.ApiProxy.empty() ? std::string("none") : c.ApiProxy});
  return a;
}

// Runs fn exactly once: queued while the process lives, or at once in the caller's thread when
// MarkExited has already taken the list. Either way it runs without hooks_mu, so a hook may itself
// call OnExit.
void Tunnel::Process::OnExit(std::function<void()> fn) {
  {
    std::lock_guard lk(hooks_mu);
    if (!hooks_fired) {
      hooks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Tunnel::Process::MarkExited() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(hooks_mu);
    // The flag and the swap share one lock, so a concurrent OnExit either gets into this batch or
    // runs its hook itself; none is lost.
    hooks_fired = true;
    run.swap(hooks);
  }
  exited.Close();
  for (auto& fn : run) fn();
}

namespace {

// Tick slots in blocks, handed out in address order and taken back for
// reuse; a block is never freed (8 bytes a slot).
class TickSlotPool {
 public:
  TickSlot* Take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) {
      blocks_.push_back(std::make_unique<TickSlot[]>(kBlock));
      for (std::size_t i = kBlock; i-- > 0;) free_.push_back(&blocks_.back()[i]);
    }
    TickSlot* s = free_.back();
    free_.pop_back();
    return s;
  }
  void Give(TickSlot* s) {
    s->quiet.store(false);
    std::lock_guard lk(mu_);
    free_.push_back(s);
  }

 private:
  static constexpr std::size_t kBlock = 512;
  std::mutex mu_;
  std::vector<std::unique_ptr<TickSlot[]>> blocks_;
  std::vector<TickSlot*> free_;
};

// Never destroyed: a supervisor may end after static destruction began.
TickSlotPool& tickSlots() {
  static auto* pool = new TickSlotPool;
  return *pool;
}

}  // namespace

// The fetch task and the watcher callbacks use shared_from_this, which needs the object to be
// owned by a shared_ptr from the start.
std::shared_ptr<Tunnel> Tunnel::Create(TunnelHost& host, ::Tunnel message) {
  return std::shared_ptr<Tunnel>(new Tunnel(host, std::move(message)));
}

Tunnel::Tunnel(TunnelHost& host, ::Tunnel message)
    : slot_(tickSlots().Take()),
      host_(host),
      log_("Tunnel/" + message.name()),
      msg_(std::move(message)),
      state_since_(std::time(nullptr)),
      policy_(host.Config().GetRestartPolicy()) {
  history_.push_back({msg_.state(), state_since_});
}

Tunnel::~Tunnel() { tickSlots().Give(slot_); }

::Tunnel Tunnel::Message() const {
  std::lock_guard lk(mu_);
  return msg_;
}
std::int32_t Tunnel::GetId() const {
  std::lock_guard lk(mu_);
  return msg_.id();
}
std::string Tunnel::GetName() const {
  std::lock_guard lk(mu_);
  return msg_.name();
}
bool Tunnel::GetEnabled() const {
  std::lock_guard lk(mu_);
  return msg_.enabled();
}
::Tunnel_State Tunnel::GetState() const {
  std::lock_guard lk(mu_);
  return msg_.state();
}
std::int32_t Tunnel::GetFrpcState() const {
  std::lock_guard lk(mu_);
  return msg_.frpc_state();
}
Tunnel::RestartInfo Tunnel::Restart() const {
  std::lock_guard lk(mu_);
  RestartInfo r;
  r.attempt = crash_count_;
  if (msg_.enabled()) r.next_try = next_try_;
  return r;
}
std::optional<::StatsEntry> Tunnel::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

Tunnel::Record Tunnel::GetRecord() const {
  std::lock_guard lk(mu_);
  return Record{msg_, stats_, restarts_, state_since_, log_.Problems().Last(), {history_.begin(), history_.end()}};
}

void Tunnel::setState(::Tunnel_State state) {
  if (msg_.state() == state) return;
  msg_.set_state(state);
  state_since_ = std::time(nullptr);
  if (history_.size() == kStateHistory) history_.erase(history_.begin());
  history_.push_back({state, state_since_});
}

// Waits on its own reference without mu_, so Tick can go on meanwhile. True at once when there is
// no process.
bool Tunnel::AwaitExitFor(std::chrono::milliseconds timeout) const {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lk(mu_);
    p = proc_;
  }
  return !p || p->exited.WaitFor(timeout);
}

void Tunnel::crash(const util::Error& err) {
  log_.Warn(err.Text());
  crash_text_ = err.Text();
  setState(::Tunnel_State_CRASHED);
  updated_ = true;
  delay_ticks_ = kCrashDelayTicks;
  ++crash_count_;
  after_crash_ = true;
  if (proc_) (void)proc_->child->Kill();  // refuses a process already collected
}

void Tunnel::reset() {
  setState(::Tunnel_State_IDLE);
  updated_ = true;
  proc_.reset();
  proc_ended_ = false;
  running_ = false;
  cfg_.clear();
  fetching_cfg_ = false;
}

void Tunnel::resetWithCounters() {
  reset();
  delay_ticks_ = 0;
  crash_count_ = 0;
  next_try_.reset();
}

void Tunnel::SetEnabled(bool enabled) {
  std::lock_guard lk(mu_);
  if (restart_ || msg_.enabled() == enabled) return;
  msg_.set_enabled(enabled);
  updated_ = true;
  wakeTick();
  next_try_.reset();  // no longer the crash's schedule
  if (msg_.state() != ::Tunnel_State_STOPPING) delay_ticks_ = 0;
  if (enabled) {
    crash_count_ = 0;
    after_crash_ = false;  // a start the user asked for
    stats_.emplace();
  } else {
    stats_.reset();
  }
}

void Tunnel::UpdateFrom(const ::Tunnel& message) {
  std::lock_guard lk(mu_);
  ::Tunnel next = message;
  next.set_enabled(msg_.enabled());
  next.set_state(msg_.state());
  next.set_frpc_state(msg_.frpc_state());
  msg_ = std::move(next);
  wakeTick();
}

void Tunnel::RequestRestart() {
  std::lock_guard lk(mu_);
  msg_.set_enabled(false);
  restart_ = true;
  delay_ticks_ = 0;
  wakeTick();
  log_.Info("隧道重启中...");
}

// State and enabled stay as they are, so a Tick after the exit would take it for a crash and plan
// a retry. The wait group must live until its count is released.
void Tunnel::RequestExit(util::WaitGroup& wg) {
  std::lock_guard lk(mu_);
  if (!running_) return;
  std::shared_ptr<Process> p = proc_;
  if (p->child->WriteStdin("stop\n")) (void)p->child->Kill();
  wg.Add(1);
  // Whichever comes first, the exit or the grace period, finishes the wait.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [finished, &wg, log = log_]() mutable {
    // Both the exit hook and the timer call this; the second call returns before touching wg,
    // which may be gone by then.
    if (finished->exchange(true)) return;
    log.Info("frpc 已退出");
    wg.Done();
  };
  p->OnExit(finish);
  host_.Processes().After(kExitGrace, [p, finish]() mutable {
    if (!p->exited.IsClosed()) (void)p->child->Kill();
    finish();
  });
}

Tunnel::TickOutcome Tunnel::Tick(bool figures) {
  if (auto quiet = QuietTick(*slot_, figures)) return *quiet;
  std::lock_guard lk(mu_);
  tickLocked();
  broadcastIfUpdated();
  noteQuiet();
  TickOutcome out{msg_.enabled(), msg_.state(), std::nullopt};
  if (figures && stats_)
    out.figures = TunnelFigures{.id = msg_.id(),
                                .connections = stats_->connections(),
                                .total_dl = stats_->total_dl(),
                                .total_ul = stats_->total_ul()};
  return out;
}

// The steady states whose tick does nothing: running as asked (past the
// persistent policy's count of a stable run), or switched off and idle.
void Tunnel::noteQuiet() {
  const ::Tunnel_State state = msg_.state();
  const bool enabled = msg_.enabled();
  const bool steady = (enabled && state == ::Tunnel_State_RUNNING && proc_ && !proc_ended_ &&
                       (!policy_.persistent || running_ticks_ >= kStableRunTicks)) ||
                      (!enabled && state == ::Tunnel_State_IDLE && !proc_);
  const bool quiet = steady && !updated_ && !stdin_backlog_ && delay_ticks_ == 0 && !restart_ && !fetching_cfg_;
  slot_->enabled.store(enabled, std::memory_order_relaxed);
  slot_->state.store(state, std::memory_order_relaxed);
  slot_->quiet.store(quiet, std::memory_order_release);
}

// Whatever the pipe does not take now goes in at the next ticks; only then
// does a tick touch the process's input.
util::Error Tunnel::writeStdin(std::string_view text) {
  util::Error err = proc_->child->WriteStdin(text);
  stdin_backlog_ = proc_->child->PendingStdin() > 0;
  return err;
}

void Tunnel::broadcastIfUpdated() {
  if (!updated_) return;
  updated_ = false;
  ::TunnelUpdate update;
  update.set_action(::TunnelUpdate_Action_Update);
  *update.mutable_tunnel() = msg_;
  host_.BroadcastTunnel(update);
}

void Tunnel::tickLocked() {
  // A configuration larger than the pipe goes in as frpc reads it.
  if (proc_ && running_ && stdin_backlog_) {
    (void)proc_->child->FlushStdin();
    stdin_backlog_ = proc_->child->PendingStdin() > 0;
  }
  const auto state = msg_.state();
  if (proc_ && proc_ended_) {
    running_ = false;
    if ((state == ::Tunnel_State_STARTED || state == ::Tunnel_State_RUNNING) && msg_.enabled()) {
      crash(util::Error::New("frpc 异常退出"));
    } else if (state == ::Tunnel_State_STOPPING) {
      delay_ticks_ = 0;
    }
  }
  if (policy_.persistent && msg_.state() == ::Tunnel_State_RUNNING) {
    if (++running_ticks_ >= kStableRunTicks) crash_count_ = 0;
  } else {
    running_ticks_ = 0;
  }
  if (msg_.state() == ::Tunnel_State_CRASHED && !handleCrash()) return;
  if (delay_ticks_ > 0) {
    --delay_ticks_;
    return;
  }
  if (msg_.state() == ::Tunnel_State_STOPPING) completeStop();
  if (msg_.enabled()) {
    restart_ = false;
    if (msg_.state() == ::Tunnel_State_IDLE) {
      start();
    } else if (msg_.state() == ::Tunnel_State_STARTED) {
      crash(util::Error::New("隧道启动失败: 启动超时"));
    }
    return;
  }
  if (msg_.state() == ::Tunnel_State_STARTED || msg_.state() == ::Tunnel_State_RUNNING) {
    if (proc_) (void)writeStdin("stop\n");
    setState(::Tunnel_State_STOPPING);
    updated_ = true;
    delay_ticks_ = kStopGraceTicks;
  } else if (msg_.state() == ::Tunnel_State_IDLE && restart_) {
    msg_.set_enabled(true);
    updated_ = true;
  }
}

// The CRASHED steps; false ends the tick.
bool Tunnel::handleCrash() {
  if (running_) {
    if (delay_ticks_ > 0) {
      --delay_ticks_;
      return false;
    }
    log_.Fatal("BUG: 强制结束 frpc 失败, 请将此错误反馈至工单系统; 建议彻底退出并重启启动器");
  } else if (proc_ && proc_ended_ && !proc_->status_handled) {
    // Once per process: a disabled tunnel stays CRASHED with it for many ticks.
    proc_->status_handled = true;
    const int status = proc_->child->Wait();
    if (status == kExitReprobeVersion) {
      if (util::Error err = host_.Tasks().Go([&host = host_] { host.LoadFrpcVersion(); })) {
        log_.Error("无法检测 frpc 版本: {}", err);
      }
    }
    if (status == kExitFatal) {
      log_.Error("由于出现严重错误, 已关闭该隧道");
      msg_.set_enabled(false);
      resetWithCounters();
      event(kHookTunnelDisabled, "由于出现严重错误, 已关闭该隧道");
      return false;
    }
  }
  if (crash_count_ >= kCrashLimit && !policy_.persistent) {
    msg_.set_enabled(false);
    resetWithCounters();
    log_.Error("隧道持续启动失败, 已关闭该隧道");
    alert(::Log_Level_Error, "隧道 " + msg_.name() + " 被关闭", "隧道持续启动失败, 已关闭该隧道");
    event(kHookTunnelDisabled, "隧道持续启动失败, 已关闭该隧道");
  } else if (msg_.enabled()) {
    scheduleRestart();
  }
  return true;
}

void Tunnel::scheduleRestart() {
  if (policy_.persistent) {
    delay_ticks_ = PersistentRestartTicks(crash_count_, policy_.max_delay, RestartJitter());
    reset();
    log_.Info("将在 {} 秒后重启隧道 (第 {} 次重试)", delay_ticks_ / 10, crash_count_);
  } else {
    delay_ticks_ = kCrashDelayTicks;
    reset();
    for (int i = 1; i < crash_count_; ++i) delay_ticks_ *= 3;
    log_.Info("将在 {} 秒后重启隧道", delay_ticks_ / 10);
  }
  next_try_ = std::chrono::system_clock::now() + std::chrono::milliseconds(100) * delay_ticks_;
  event(kHookTunnelFailing, crash_text_);
}

void Tunnel::event(std::string_view kind, std::string message) {
  HookEvent e;
  e.kind = kind;
  e.tunnel_id = msg_.id();
  e.tunnel_name = msg_.name();
  e.message = std::move(message);
  host_.Event(std::move(e));
}

void Tunnel::completeStop() {
  if (running_) {
    log_.Warn("frpc 未响应退出请求, 正在强制结束进程");
    (void)proc_->child->Kill();
  }
  resetWithCounters();
  log_.Info("frpc 已退出");
}

void Tunnel::start() {
  const FrpcVersionInfo version = host_.GetFrpcVersion();
  if (fetching_cfg_) return;
  if (cfg_.empty() && version.level >= 4) {
    // The task takes the lock this tick holds, so the flag is set first.
    fetching_cfg_ = true;
    if (util::Error err =
            host_.Tasks().Go([self = shared_from_this(), v = version.version] { self->fetchConfig(v); })) {
      // Tried again next tick; one line for a run of refusals.
      fetching_cfg_ = false;
      if (!std::exchange(start_refused_, true)) log_.Error("无法开始加载隧道配置: {}", err);
      return;
    }
    start_refused_ = false;
    log_.Info("开始加载隧道配置");
    return;
  }
  if (util::Error err = spawn(version.level)) {
    crash(err);
    return;
  }
  next_try_.reset();
  setState(::Tunnel_State_STARTED);
  msg_.set_frpc_state(0);
  updated_ = true;
  delay_ticks_ = kStartTimeoutTicks;
  if (after_crash_) ++restarts_;
  after_crash_ = false;
}

util::Error Tunnel::spawn(int level) {
  util::SpawnOptions o;
  o.path = host_.FrpcPath();
  o.args = FrpcArgs(level, host_.Config(), host_.Pid(), level < 4 ? host_.AccessKey() : std::string(), msg_.id(),
                    cfg_.size());
  std::error_code ec;
  const auto dir = std::filesystem::absolute(std::string(kFrpcWorkingDirectory), ec);
  if (ec) return util::Errorf("无法配置 frpc 工作目录: {}", ec.message());
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return util::Errorf("无法创建 frpc 工作目录: {}", ec.message());
  o.dir = dir.string();
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;

  auto started = util::ChildProcess::Start(o);
  if (!started) {
    const util::Error err = started.Err();
    if (const auto* pipe = err.As<util::PipeFailure>()) {
      static constexpr const char* kNames[] = {"stdin", "stdout", "stderr"};
      return util::Errorf("无法创建 {}: {}", kNames[pipe->stream], err);
    }
    return util::Error::New(fmt::format(
        "无法启动 frpc: {}, 请检查是否有杀毒软件 (包括系统自带杀毒) 拦截 frpc, 参考帮助文档添加白名单 >>{}<< 并重装启动器",
        err.Text(), build::kHelpAntivirusUrl));
  }
  auto p = std::make_shared<Process>();
  p->child = std::shared_ptr<util::ChildProcess>(std::move(*started));
  // Followed from the start, so that even a process killed below is collected.
  auto examined = std::make_shared<int>(0);
  util::Error watched = host_.Processes().Watch(
      p->child, ProcessWatcher::Handlers{
                    [self = shared_from_this(), examined](const std::string& l) { self->onStdout(l, *examined); },
                    stderrHandler(p),
                    [self = shared_from_this(), p] {
                      self->noteExit(p.get());
                      p->MarkExited();
                    },
                });
  proc_ = p;
  proc_ended_ = false;
  if (watched) {
    (void)p->child->Kill();
    return util::Errorf("无法启动 frpc: {}", watched);
  }
  if (util::Error err = writeStdin(cfg_)) return util::Errorf("无法传输配置文件: {}", err);
  // frpc or the input's backlog has it now; every start fetches it afresh.
  std::string().swap(cfg_);
  running_ = true;
  return {};
}

void Tunnel::fetchConfig(const std::string& version) {
  const std::int64_t traffic_opt = host_.Config().GetFrpcTrafficOpt();
  const std::int32_t id = GetId();
  util::Result<std::string> got = host_.GetTunnelConfig(id, version, traffic_opt);
  std::lock_guard lk(mu_);
  const bool wanted = msg_.enabled() && fetching_cfg_;
  fetching_cfg_ = false;
  wakeTick();
  if (!wanted) return;
  if (got) {
    cfg_ = *got + "\n";
  } else {
    crash(util::Errorf("隧道配置加载失败: {}", got.Err()));
  }
}

// The handler holds its process: a freed one's address could come back as
// the next process's and pass for it.
std::function<void(const std::string&)> Tunnel::stderrHandler(std::shared_ptr<const Process> from) {
  return [self = shared_from_this(), from = std::move(from)](const std::string& l) { self->onStderr(l, from.get()); };
}

std::function<void(const std::string&)> Tunnel::StderrHandler() {
  std::lock_guard lk(mu_);
  return stderrHandler(proc_);
}

void Tunnel::noteExit(const Process* p) {
  std::lock_guard lk(mu_);
  if (proc_.get() != p) return;
  proc_ended_ = true;
  wakeTick();
}

void Tunnel::onStdout(const std::string& line, int& examined) {
  static constexpr std::string_view kMarker = "frpc version: ";
  // Only the first lines carry the banner; later output is not searched.
  static constexpr int kBannerLines = 5;
  if (examined < kBannerLines) {
    ++examined;
    if (const auto at = line.find(kMarker); at != std::string::npos) {
      examined = kBannerLines;
      const std::string rest = line.substr(at + kMarker.size());
      if (const auto blank = rest.find(' '); blank != std::string::npos) host_.SetFrpcVersion(rest.substr(0, blank));
    }
  }
  log_.Frpc(::Log_Level_Info, GetName(), line);
}

}  // namespace tunlab::service
