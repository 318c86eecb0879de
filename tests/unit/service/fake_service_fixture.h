// A real Service against the fake tunnel service, for tests of the login,
// the catalogue, the handlers and the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "embed/resources.h"
#include "net/dialer.h"
#include "service/service.h"
#include "service/service_fixture.h"
#include "testing/fake_service.h"

namespace tunlab::service::testing {

// The fake service's catalogue for one user: its tunnels with the frpc
// script each one runs, and the nodes they name.
class FakeCatalogue {
 public:
  FakeCatalogue(std::string token, const std::string& user_name) : token_(std::move(token)) {
    state_["users"][token_] = {{"id", 1}, {"name", user_name}};
  }
  FakeCatalogue& Node(int id, const std::string& name, const std::string& host) {
    state_["nodes"][std::to_string(id)] = {{"name", name}, {"host", host}};
    return *this;
  }
  // A tunnel of the user's from 127.0.0.1:local_port; without `remote` the
  // service gives it none.
  FakeCatalogue& Tunnel(int id, int node, const std::string& name, const std::string& type, int local_port,
                        const std::string& script, const std::string& remote = "") {
    nlohmann::json t = {{"id", id},
                        {"node", node},
                        {"name", name},
                        {"type", type},
                        {"local_ip", "127.0.0.1"},
                        {"local_port", local_port},
                        {"owner", token_}};
    if (!remote.empty()) t["remote"] = remote;
    state_["tunnels"].push_back(std::move(t));
    state_["configs"][std::to_string(id)] = script;
    return *this;
  }
  const nlohmann::json& State() const { return state_; }

 private:
  std::string token_;
  nlohmann::json state_;
};

class FakeServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() { fake_ = new tunlab::testing::FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ServiceTest::SetUp();
    // The update check verifies the service's answers with the embedded keys.
    ASSERT_FALSE(embed::Init());
    fake_->Reset();
  }
  void TearDown() override {
    svc_.reset();
    ServiceTest::TearDown();
  }

  // Builds the service over the current config.json.
  void makeService() {
    ServiceOptions o;
    o.config = cfg_;
    api::ApiOptions api_options;
    api_options.endpoints = fake_->Endpoints();
    api_options.dialer = net::GetApiDialContextFn(*cfg_);
    o.api = std::make_shared<api::API>(api_options);
    o.frpc_path = FAKE_FRPC_PATH;
    o.handle_signals = false;
    svc_ = std::make_unique<Service>(std::move(o));
  }

  // Drives the main loop's supervisor pass at about its real pace.
  bool tickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      svc_->Tick(1);
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Requests the fake service recorded for one API path.
  int requests(const std::string& path) {
    int n = 0;
    for (const auto& r : fake_->Requests()) n += r["path"] == path;
    return n;
  }

  static inline tunlab::testing::FakeService* fake_ = nullptr;
  std::unique_ptr<Service> svc_;
};

}  // namespace tunlab::service::testing
