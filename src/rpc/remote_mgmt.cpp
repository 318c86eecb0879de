// The remote-management link: connection runs on the Run task, whose thread
// also runs the link's I/O, so every relay message is handled there in
// order; sessions are read by the OrvexRpcServer and written from its calls.
#include "rpc/remote_mgmt.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <climits>
#include <shared_mutex>
#include <variant>

#include "metrics/counters.h"
#include "net/dialer.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "rpc/auth/authenticator.h"
#include "rpc/remote_box.h"
#include "transport.pb.h"
#include "util/thread_start.h"
#include "util/version.h"

namespace tunlab::rpc {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSubprotocol = "tunlab-remote-mgmt-v2";
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseNormal = 1000;
constexpr auto kRetryDial = std::chrono::seconds(120);
constexpr auto kRetryDropped = std::chrono::seconds(60);
constexpr auto kRetryBadFrame = std::chrono::seconds(10);

// A delay as the daemon's log lines write one: "10s", "1m0s", "2h0m0s".
std::string delayText(std::chrono::seconds d) {
  const long long s = d.count();
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

util::Result<std::string> hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name)) != 0) return util::Errorf("gethostname: {}", std::strerror(errno));
  return std::string(name);
}

}  // namespace

// ---- A controller's session, as the OrvexRpcServer reads and writes it ----

// Frames wait one at a time: the link reads the next relay message only once
// the session's reader has taken the last one.
class RemoteMgmtServer::RemoteSession final : public MessageConnection {
 public:
  RemoteSession(std::weak_ptr<Link> link, std::uint64_t generation) : link_(std::move(link)), generation_(generation) {}

  // On the link's thread; false when the frame waits for the reader.
  bool Put(std::string frame) {
    std::lock_guard lk(mu_);
    if (closed_) return true;  // nobody reads any more: dropped
    frame_ = std::move(frame);
    cv_.notify_all();
    return false;
  }

  std::optional<std::string> Read() override;
  util::Error Write(std::string_view message) override;

  // The OrvexRpcServer ends the session: the reader's end comes at once.
  void Close() override { EndSession(); }

  void EndSession();

 private:
  // Not owned: the link ends with its run, however long the Mux server keeps
  // the session, and the I/O it sits on must not outlive its server.
  const std::weak_ptr<Link> link_;
  const std::uint64_t generation_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<std::string> frame_;
};

// ---- One connection ----

// The state of one connection run: the link, its key and authenticator, the
// outstanding challenge and the current session. Messages are handled on
// the run's thread; writers come from the session's calls.
class RemoteMgmtServer::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(RemoteMgmtServer& server, std::shared_ptr<MessageLink> io, util::Bytes key,
       std::unique_ptr<auth::RemoteAuthenticator> auth, std::string mode)
      : server_(server), io_(std::move(io)), key_(std::move(key)), auth_(std::move(auth)), mode_(std::move(mode)) {}

  MessageLink& Io() { return *io_; }

  // Handles one relay message; false holds reading back (a frame waits for
  // the session's reader, or the link is closing after a protocol failure).
  bool OnMessage(const LinkMessage& msg) {
    if (msg.text) return onCommand(msg.data);
    return onFrame(msg.data);
  }

  // A new generation: the old session's writers fail from now on and its
  // reader ends; no challenge is outstanding.
  void ResetSession() {
    std::shared_ptr<RemoteSession> old;
    {
      std::lock_guard lk(mu_);
      ++generation_;
      old = std::move(session_);
      challenge_.reset();
    }
    if (old) old->EndSession();
  }

  // The session writer of generation `g`.
  util::Error Write(std::uint64_t g, std::string_view frame) {
    io_->AwaitRoom();  // not under the lock: the run takes it to reset sessions
    std::lock_guard lk(mu_);
    if (g != generation_) return util::Error::New("channel closed");
    return io_->Enqueue(SealRemoteMessage(frame, key_));
  }

  // Set when a protocol failure ended the link: its delayed request is made.
  bool failed = false;
  std::optional<LinkEnd> end;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

 private:
  bool onCommand(const std::string& text) {
    if (text == "NEW") return challenge();
    if (text == "RESET") {
      ResetSession();
      return true;
    }
    server_.log_.Error("已忽略未知远程管理指令: {}, 请更新启动器", text);
    return true;
  }

  bool challenge() {
    ResetSession();
    auto made = auth_->Generate();
    if (!made)
      return protocolFailure(fmt::format("远程管理 Challenge 生成异常: {}", made.Err()), "internal error",
                             kRetryDropped);
    std::uint64_t g = 0;
    {
      std::lock_guard lk(mu_);
      challenge_ = made->state;
      g = generation_;
    }
    ::Mux m;
    m.set_ctl(::Mux_Control_Auth);
    m.set_id(0);
    m.set_payload(util::ToString(made->challenge));
    m.set_service_code(mode_);
    if (util::Error err = Write(g, m.SerializeAsString())) {
      return protocolFailure(fmt::format("远程管理 Challenge 发送失败: {}", err), "internal error", kRetryDropped);
    }
    return true;
  }

  bool onFrame(const std::string& data) {
    if (data.size() < kRemoteNonceSize) return protocolFailure("解密失败: 数据不完整", "bad data", kRetryBadFrame);
    auto opened = OpenRemoteMessage(data, key_);
    if (!std::holds_alternative<std::string>(opened)) {
      return protocolFailure("解密失败: 密钥不匹配, 若无故看到此提示请检查账户是否被盗", "decrypt error",
                             kRetryBadFrame);
    }
    std::string& plain = std::get<std::string>(opened);
    std::optional<util::Bytes> state;
    std::shared_ptr<RemoteSession> session;
    {
      std::lock_guard lk(mu_);
      state = challenge_;
      session = session_;
    }
    if (state) return answer(plain, *state);
    if (session) return session->Put(std::move(plain));
    return protocolFailure("远程管理状态异常", "invalid state", kRetryDropped);
  }

  bool answer(const std::string& plain, const util::Bytes& state) {
    ::Mux m;
    if (!m.ParseFromString(plain)) {
      return protocolFailure("远程管理验证失败: proto: cannot parse invalid wire-format data", "invalid response",
                             kRetryBadFrame);
    }
    if (m.ctl() != ::Mux_Control_Auth || m.service_code() != mode_) {
      return protocolFailure("远程管理验证失败: 验证消息无效", "invalid response", kRetryBadFrame);
    }
    if (util::Error err = auth_->Verify(m.payload(), state)) {
      return protocolFailure(fmt::format("远程管理验证失败: {}", err), "challenge failed", kRetryBadFrame);
    }
    openSession();
    return true;
  }

  void openSession() {
    std::shared_ptr<RemoteSession> session;
    {
      std::lock_guard lk(mu_);
      challenge_.reset();
      session = std::make_shared<RemoteSession>(shared_from_this(), generation_);
      session_ = session;
    }
    util::Error refused = server_.offers_.Go([&rpc = server_.rpc_, session] {
      if (rpc.Incoming(OrvexRpcAddr{kPeerRemoteMgmt}, session)) session->Close();
    });
    if (refused) {
      server_.log_.Error("无法开始远程管理会话: {}", refused);
      session->Close();
    }
  }

  bool protocolFailure(const std::string& message, const std::string& reason, std::chrono::seconds delay) {
    server_.log_.Error("{}, 将在 {} 后重连", message, delayText(delay));
    io_->CloseWith(kClosePolicy, reason);
    server_.DelayedConnect(delay);
    failed = true;
    return false;
  }

  RemoteMgmtServer& server_;
  const std::shared_ptr<MessageLink> io_;
  const util::Bytes key_;
  const std::unique_ptr<auth::RemoteAuthenticator> auth_;
  const std::string mode_;

  std::mutex mu_;  // the generation, the challenge and the session; every write
  std::uint64_t generation_ = 0;
  std::optional<util::Bytes> challenge_;
  std::shared_ptr<RemoteSession> session_;
};

std::optional<std::string> RemoteMgmtServer::RemoteSession::Read() {
  std::optional<std::string> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || frame_; });
    if (closed_) return std::nullopt;
    out = std::exchange(frame_, std::nullopt);
  }
  if (auto link = link_.lock()) link->Io().Resume();
  return out;
}

util::Error RemoteMgmtServer::RemoteSession::Write(std::string_view message) {
  auto link = link_.lock();
  if (!link) return util::Error::New("channel closed");
  return link->Write(generation_, message);
}

void RemoteMgmtServer::RemoteSession::EndSession() {
  bool held = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    held = frame_.has_value();
    frame_.reset();
  }
  cv_.notify_all();
  if (!held) return;
  if (auto link = link_.lock()) link->Io().Resume();
}

// ---- The server ----

RemoteMgmtServer::RemoteMgmtServer(OrvexRpcServer& rpc, config::Config& cfg, RemoteOptions options)
    : rpc_(rpc), cfg_(cfg), options_(std::move(options)), ioc_(std::make_unique<asio::io_context>(1)) {
  std::int64_t timeout = 0;
  {
    std::shared_lock lock(cfg.Mutex());
    timeout = cfg.ApiTimeout;
  }
  dial_.url = RelayUrl(options_.relay_url);
  dial_.subprotocol = kSubprotocol;
  dial_.handshake_limit = config::SettingSeconds(timeout);
  dial_.proxy = options_.proxy ? options_.proxy : net::GetApiProxyFn(cfg);
  dial_.dialer = options_.dialer ? options_.dialer : net::GetApiDialContextFn(cfg);
  dial_.tls = options_.tls ? *options_.tls : net::GetApiTlsConfig(cfg);
  dial_.link.write_limit = options_.write_limit;
  dial_.link.on_stall = [this] {
    log_.Warn("客户端长时间未接收数据, 已断开连接 (WebSocket {})", dial_.url);
    metrics::CountSlowClientDropped(metrics::Transport::kRemote);
  };
}

RemoteMgmtServer::~RemoteMgmtServer() {
  Stop();
  Join();
  offers_.Wait();
  std::lock_guard lk(mu_);
  conn_.reset();
}

void RemoteMgmtServer::run() {
  util::NameThisThread("remote-link");
  std::unique_lock lk(mu_);
  while (!stopC_.IsClosed()) {
    const auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && *delayed_.begin() <= now) {
      delayed_.erase(delayed_.begin());
      requested_ = true;
    }
    if (requested_) {
      requested_ = false;
      lk.unlock();
      runConnection();
      lk.lock();
      continue;
    }
    if (delayed_.empty()) break;
    // A copy: the set may change (Stop clears it) while this waits.
    const auto due = *delayed_.begin();
    cv_.wait_until(lk, due);
  }
  task_running_ = false;
}

void RemoteMgmtServer::RunOnDemand() {
  std::lock_guard lk(mu_);
  on_demand_ = true;
  if (requested_ || !delayed_.empty()) startTaskLocked();
}

void RemoteMgmtServer::startTaskLocked() {
  if (!on_demand_ || task_running_ || stopC_.IsClosed()) return;
  // The last task has left its loop and holds nothing: this returns at once.
  if (task_.joinable()) task_.join();
  auto task = util::StartThread<std::jthread>([this] { run(); });
  // The request waits; the next one tries again.
  if (!task) return log_.Error("无法开始远程管理会话: {}", task.Err());
  task_ = std::move(*task);
  task_running_ = true;
}

void RemoteMgmtServer::Join() {
  std::jthread task;
  {
    std::lock_guard lk(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void RemoteMgmtServer::Connect() {
  std::lock_guard lk(mu_);
  requested_ = true;
  startTaskLocked();
  cv_.notify_all();
}

void RemoteMgmtServer::DelayedConnect(std::chrono::seconds delay) {
  std::lock_guard lk(mu_);
  delayed_.insert(std::chrono::steady_clock::now() + delay);
  startTaskLocked();
  cv_.notify_all();
}

void RemoteMgmtServer::Disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    link = std::exchange(conn_, nullptr);
  }
  if (link) link->Io().CloseWith(kCloseNormal, "");
}

void RemoteMgmtServer::Stop() {
  if (!stopC_.Close()) return;
  {
    std::lock_guard lk(mu_);
    delayed_.clear();
    cv_.notify_all();
    // A dial in progress ends at its next step; a connected link ends
    // through its close below.
    if (!conn_) ioc_->stop();
  }
  Disconnect();
}

std::optional<std::chrono::steady_clock::duration> RemoteMgmtServer::NextDelayedConnect() const {
  std::lock_guard lk(mu_);
  if (delayed_.empty()) return std::nullopt;
  return *delayed_.begin() - std::chrono::steady_clock::now();
}

bool RemoteMgmtServer::Connected() const {
  std::lock_guard lk(mu_);
  return conn_ != nullptr;
}

bool RemoteMgmtServer::restartContext() {
  std::lock_guard lk(mu_);
  if (stopC_.IsClosed()) return false;
  ioc_->restart();
  return true;
}

void RemoteMgmtServer::runConnection() {
  const std::string token = cfg_.GetToken();
  if (token.empty()) return;
  util::Bytes key(kRemoteKeySize);
  if (!cfg_.GetRemoteMgmtCfg(key)) return;
  std::string mode;
  std::string conf;
  {
    std::shared_lock lock(cfg_.Mutex());
    mode = cfg_.RemoteManagementAuthMode;
    conf = cfg_.RemoteManagementAuthConfig;
  }
  auto authenticator = auth::NewAuthenticator(key, mode, conf);
  if (!authenticator) return log_.Error("远程管理认证器初始化失败, 请检查配置文件: {}", authenticator.Err());
  std::string identifier = options_.identifier;
  if (identifier.empty()) {
    auto host = hostName();
    if (!host) return log_.Error("远程管理初始化失败, 无法获取计算机名: {}", host.Err());
    identifier = *host;
  }

  log_.Info("远程管理连接中...");
  RelayDialOptions dial = dial_;
  dial.headers = {{"User-Agent", "tunlab-service/" + std::string(util::BuildVersion())},
                  {"Authorization", "Bearer " + token},
                  {"X-Tunlab-Identifier", identifier}};
  RelayDial dialed = DialRelay(
      *ioc_, dial, [this] { return restartContext(); }, &stopC_);
  if (stopC_.IsClosed()) {
    if (dialed.link) dialed.link->Close();
    return;
  }
  if (dialed.refusal) {
    if (dialed.refusal->status == 401) {
      return log_.Error("远程管理握手失败: {}, 发生鉴权错误, 不再自动重连", dialed.refusal->body);
    }
    log_.Error("远程管理握手失败: [{}] {}, 将在 2 分钟后重试", dialed.refusal->status, dialed.refusal->body);
    return DelayedConnect(kRetryDial);
  }
  if (!dialed.link) {
    log_.Error("远程管理连接失败: {}, 将在 2 分钟后重试", dialed.err);
    return DelayedConnect(kRetryDial);
  }
  serveLink(std::make_shared<Link>(*this, dialed.link, std::move(key), std::move(*authenticator), mode));
}

void RemoteMgmtServer::serveLink(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard lk(mu_);
    if (stopC_.IsClosed()) return link->Io().Close();
    conn_ = link;
  }
  log_.Info("远程管理连接成功");
  link->work.emplace(ioc_->get_executor());
  link->Io().Start([link](const LinkMessage& msg) { return link->OnMessage(msg); },
                   [link](const LinkEnd& end) {
                     link->end = end;
                     link->work.reset();
                   });
  if (restartContext()) ioc_->run();
  {
    std::lock_guard lk(mu_);
    if (conn_ == link) conn_.reset();
  }
  link->ResetSession();
  link->Io().Close();
  if (link->failed || !link->end) return;  // a protocol failure, or the daemon stopped
  afterReadError(*link->end);
}

void RemoteMgmtServer::afterReadError(const LinkEnd& end) {
  if (stopC_.IsClosed()) return;
  if (!cfg_.GetRemoteMgmt()) return log_.Info("远程管理连接断开");
  if (end.peer_close) {
    if (end.peer_close->code == kClosePolicy) {
      return log_.Error("远程管理连接断开: {}, 发生鉴权错误, 不再自动重连", std::string(end.peer_close->reason));
    }
    log_.Error("远程管理连接断开: {} {}, 将在 1 分钟后重连", end.peer_close->code, std::string(end.peer_close->reason));
  } else {
    log_.Error("远程管理连接断开: {}, 将在 1 分钟后重连", end.error);
  }
  DelayedConnect(kRetryDropped);
}

}  // namespace tunlab::rpc
