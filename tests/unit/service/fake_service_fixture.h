// A real Service against the fake tunnel service, for tests of the login,
// the catalogue, the handlers and the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "embed/resources.h"
#include "net/dialer.h"
#include "service/service.h"
#include "service/service_fixture.h"
#include "testing/fake_service.h"

namespace tunlab::service::testing {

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
  void MakeService() {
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
  bool TickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      svc_->Tick(1);
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Requests the fake service recorded for one API path.
  int Requests(const std::string& path) {
    int n = 0;
    for (const auto& r : fake_->Requests()) n += r["path"] == path;
    return n;
  }

  static inline tunlab::testing::FakeService* fake_ = nullptr;
  std::unique_ptr<Service> svc_;
};

}  // namespace tunlab::service::testing
