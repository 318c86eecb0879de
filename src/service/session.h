// What the control handlers need of the login and the catalogue. The
// Service implements it; the handlers see nothing else of it.
#pragma once

#include <string>

#include "grpc_service.pb.h"
#include "util/error.h"

namespace tunlab::service {

extern const util::Error kErrInvalidToken;     // "访问密钥无效"
extern const util::Error kErrNotLoggedIn;      // "用户未登录"
extern const util::Error kErrAlreadyLoggedIn;  // "用户已登录过, 请先登出"

class Session {
 public:
  virtual ~Session() = default;

  virtual bool LoggedIn() = 0;
  virtual util::Error Login(std::string key, bool auto_start) = 0;
  virtual util::Error Logout() = 0;
  virtual util::Error ReloadUser() = 0;
  virtual util::Error ReloadNodes() = 0;
  virtual util::Error ReloadTunnels() = 0;

  // Copies for clients.
  virtual ::User GetUser() = 0;
  virtual ::NodeList GetNodes() = 0;
  virtual ::NotificationList GetNotifications() = 0;
};

}  // namespace tunlab::service
