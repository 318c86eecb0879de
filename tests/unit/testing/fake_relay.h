// The remote-management relay's stand-in (tools/fake-relay/fake_relay.py) as
// a helper process of a test, steered through its admin interface. The
// daemon is given ListenUrl(); what it sends, and how its links ended, are
// read back from the relay's records.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_service.h"

namespace tunlab::testing {

class FakeRelay {
 public:
  // `args` as on the relay's command line, e.g. {"--token", "key"}.
  explicit FakeRelay(const std::vector<std::string>& args = {}) : proc_("fake-relay/fake_relay.py", args) {}

  // The base URL ("ws://127.0.0.1:P", "wss://" with --tls-cert); the daemon
  // adds "/listen".
  std::string ListenUrl() const { return proc_.info["listen"].get<std::string>(); }
  // The controllers' URL ("ws://127.0.0.1:P/control"; add "?token=<access key>").
  std::string ControlUrl() const { return proc_.info["control"].get<std::string>(); }
  int Port() const { return proc_.info["port"].get<int>(); }

  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = {});

  // Later /listen attempts get `status` with `body` (status 0: accept again);
  // `times` > 0 limits it to that many attempts.
  void Refuse(int status, const std::string& body = "", int times = 0);
  // Every /listen attempt, oldest first (see fake_relay.py for the fields).
  nlohmann::json Attempts() { return Admin("GET", "/admin/attempts"); }

  // To the newest connected daemon; false when none is connected.
  bool SendText(const std::string& text);
  bool SendBinary(std::string_view bytes);
  // A close frame with `code` and `reason`; the daemon's answer shows up in
  // Received().
  bool Close(int code, const std::string& reason = "");
  // Cuts the daemon's TCP connection without a close frame.
  bool Drop();

  // What daemons sent, in order: {"link", "type" ("text", "binary", "close"),
  // "hex", "text", "code", "reason", ...}.
  nlohmann::json Received() { return Admin("GET", "/admin/received"); }
  // The binary messages the daemon sent on link `link` (every link when 0),
  // as bytes.
  std::vector<std::string> ReceivedBinary(int link = 0);
  // Every daemon link: {"link", "token", "identifier", "end", ...}.
  nlohmann::json Links() { return Admin("GET", "/admin/links"); }
  // {"connected", "links", "link", "controller", "daemons"}.
  nlohmann::json State() { return Admin("GET", "/admin/state"); }
  // Forgets attempts, received messages and the refusal.
  void Reset() { Admin("POST", "/admin/reset", nlohmann::json::object()); }

  // Polls State() until `done` holds for it or `timeout` passes; whether it held.
  bool WaitState(const std::function<bool(const nlohmann::json&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitState([](const nlohmann::json& s) { return s["connected"].get<bool>(); }, timeout);
  }

 private:
  bool acted(const nlohmann::json& answer) const { return answer.is_object() && answer.value("ok", false); }

  FakeProcess proc_;
};

}  // namespace tunlab::testing
