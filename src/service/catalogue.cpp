// Login, logout and the catalogue of user, nodes, tunnels and notifications.
#include <map>

#include "rpc/transports.h"
#include "service/rpc_server.h"
#include "service/service.h"
#include "service/service_config.h"

namespace tunlab::service {

const util::Error kErrInvalidToken = util::Error::Sentinel("访问密钥无效");
const util::Error kErrNotLoggedIn = util::Error::Sentinel("用户未登录");
const util::Error kErrAlreadyLoggedIn = util::Error::Sentinel("用户已登录过, 请先登出");

namespace {

// Login relies on this minimum for its masked log line: of 16 characters it prints the first 4 and
// last 2 and hides 10, and both substr calls stay in range.
constexpr std::size_t kMinKeyLength = 16;

const api::ApiError* asApiError(const util::Error& err) { return err.As<api::ApiError>(); }

// The service answered without a user (status 204 or null): no login can
// stand on that.
util::Error emptyUserError() { return util::Error::New("用户信息获取失败: API 返回为空"); }

}  // namespace

// Sets user_ and status_ together under user_mu_. status_ repeats the user's status as an atomic,
// so it can be read without that lock.
void Service::setUser(::User user) {
  std::lock_guard lk(user_mu_);
  // Read before the next line moves user away.
  status_.store(user.status());
  user_ = std::move(user);
}

// Changes the status alone and keeps the other user fields, as Login needs while no new user is
// known.
void Service::setStatus(::User_Status status) {
  std::lock_guard lk(user_mu_);
  status_.store(status);
  user_.set_status(status);
}

::User Service::GetUser() {
  std::lock_guard lk(user_mu_);
  return user_;
}

::NodeList Service::GetNodes() {
  std::lock_guard lk(catalogue_mu_);
  return nodes_;
}

::NotificationList Service::GetNotifications() {
  std::lock_guard lk(catalogue_mu_);
  return notifications_;
}

// Waits for a running Login or Logout, which hold lUser exclusively, so a caller must not hold
// lUser itself.
bool Service::LoggedIn() {
  std::shared_lock lk(lUser);
  return status_.load() == ::User_Status_LoggedIn;
}

util::Error Service::Login(std::string key, bool auto_start) {
  std::unique_lock lk(lUser);
  if (status_.load() == ::User_Status_LoggedIn) {
    return key == api_->Token() ? util::Error() : kErrAlreadyLoggedIn;
  }
  if (key.size() < kMinKeyLength) {
    log_.Error("登录失败: 访问密钥无效");
    return kErrInvalidToken;
  }
  setStatus(::User_Status_Pending);
  log_.Info("开始登录, 访问密钥: {}****{}", key.substr(0, 4), key.substr(key.size() - 2));
  api_->SetToken(key);
  util::Error err = loginSteps(key, auto_start);
  if (status_.load() == ::User_Status_Pending) {
    api_->SetToken("");
    if (!auto_start) setStatus(::User_Status_NoLogin);
    rpc_->BroadcastUser();
  }
  return err;
}

// Steps of Login after the key has been accepted in form; lUser is held.
util::Error Service::loginSteps(const std::string& key, bool auto_start) {
  auto user = api_->GetUserInfo();
  if (!user) {
    if (const auto* ae = asApiError(user.Err())) {
      log_.Error("登录失败: {}", ae->Msg);
      return ae->Code == 401 ? kErrInvalidToken : user.Err();
    }
    log_.Error("登录失败: 未知错误 ({})", user.Err());
    return user.Err();
  }
  if (!*user) {
    log_.Error("登录失败: 未知错误 ({})", emptyUserError());
    return emptyUserError();
  }
  if (auto err = ReloadNodes()) {
    log_.Error("登录失败: {}", err);
    return err;
  }
  if (auto err = ReloadTunnels()) {
    log_.Error("登录失败: {}", err);
    return err;
  }
  if (auto err = ReloadNotifications()) log_.Error("登录过程中出现异常 (已忽略): {}", err);
  if (auto_start) {
    std::vector<std::int64_t> ids;
    {
      std::shared_lock cl(config_->Mutex());
      if (config_->AutoStartTunnels) ids = *config_->AutoStartTunnels;
    }
    tunnels_.EnableSaved(ids);
  }
  (*user)->set_status(::User_Status_LoggedIn);
  setUser(**user);
  rpc_->BroadcastUser();
  if (util::Error err = config_->Mutate([&](config::Config& c) { c.Token = key; })) LogSaveError(err);
  transports_->Remote().Connect();
  log_.Info("登录成功");
  return {};
}

util::Error Service::Logout() {
  std::unique_lock lk(lUser);
  const int status = status_.load();
  if (status == ::User_Status_NoLogin) return {};
  if (status == ::User_Status_Pending) {
    if (util::Error err = config_->Mutate([](config::Config& c) { c.Token.clear(); })) LogSaveError(err);
    return {};
  }
  log_.Info("开始登出");
  transports_->Remote().Disconnect();
  stopAllTunnels(tunnels_.TakeAll());
  {
    std::lock_guard cl(catalogue_mu_);
    nodes_.Clear();
  }
  rpc_->BroadcastNodes();
  setUser(noLoginUser());
  rpc_->BroadcastUser();
  api_->SetToken("");
  if (util::Error err = config_->Mutate([](config::Config& c) { c.Token.clear(); })) LogSaveError(err);
  log_.Info("登出成功");
  return {};
}

util::Error Service::ReloadUser() {
  std::unique_lock lk(lUser);
  if (status_.load() != ::User_Status_LoggedIn) return kErrNotLoggedIn;
  auto user = api_->GetUserInfo();
  if (user && *user) {
    (*user)->set_status(::User_Status_LoggedIn);
    setUser(**user);
    lk.unlock();
    rpc_->BroadcastUser();
    return {};
  }
  lk.unlock();
  const util::Error err = user ? emptyUserError() : user.Err();
  if (const auto* ae = asApiError(err); ae && ae->Code == 401) {
    log_.Error("用户信息更新失败: {}", ae->Msg);
    Event(DaemonEvent(kHookLoginLost, ae->Msg));
    return Logout();
  }
  return util::Errorf("用户信息更新失败: 未知错误 ({})", err);
}

util::Error Service::ReloadNodes() {
  // Decoded into a copy so clients never see a half-merged map.
  ::NodeList merged = GetNodes();
  // A failed request leaves nodes_ as it was, since only the copy was written to.
  if (auto err = api_->GetNodes(*merged.mutable_nodes())) return util::Errorf("节点列表读取失败 ({})", err);
  {
    std::lock_guard lk(catalogue_mu_);
    for (const auto& [id, node] : merged.nodes()) (*nodes_.mutable_nodes())[id] = node;
  }
  rpc_->BroadcastNodes();
  return {};
}

util::Error Service::ReloadNotifications() {
  ::NotificationList fresh;
  if (auto err = api_->GetNotifications(*fresh.mutable_notifications())) {
    return util::Errorf("通知列表读取失败 ({})", err);
  }
  {
    std::lock_guard lk(catalogue_mu_);
    notifications_ = std::move(fresh);
  }
  rpc_->BroadcastNotifications();
  return {};
}

util::Error Service::ReloadTunnels() {
  auto list = api_->GetTunnels();
  if (!list) return util::Errorf("隧道列表读取失败 ({})", list.Err());
  std::map<std::int32_t, ::Tunnel> index;
  for (auto& t : *list) index[t.id()] = std::move(t);

  stopAllTunnels(tunnels_.Merge(index, [this](const ::Tunnel& t) { return Tunnel::Create(*this, t); }));
  return {};
}

}  // namespace tunlab::service
