// The stand-ins in tools/fake-service (the tunnel service's API, a proxy) as
// helper processes of a test, and a client for their control interfaces.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/helper_process.h"

namespace tunlab::testing {

// A plain HTTP call for control interfaces, bypassing any proxy: the JSON
// answer, or null for an empty one. Throws when the call fails.
nlohmann::json HttpJson(const std::string& method, const std::string& url, const nlohmann::json& body);

// A Python stand-in that prints one JSON line once it is listening; ready
// when the constructor returns. `script` is a file of tools/fake-service, or
// "dir/file" below tools/.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& script, const std::vector<std::string>& args = {});

  nlohmann::json info;  // the line it printed

 private:
  std::unique_ptr<HelperProcess> proc_;
};

// The tunnel service's API on four local endpoints, steered through its
// admin interface.
class FakeService {
 public:
  explicit FakeService(const std::vector<std::string>& args = {}) : proc_("fake_service.py", args) {}

  std::vector<std::string> Endpoints() const { return proc_.info["endpoints"].get<std::vector<std::string>>(); }
  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = {});
  void Endpoint(int i, const std::string& mode, int status = 503);
  void AllEndpoints(const std::string& mode);
  nlohmann::json Requests() { return Admin("GET", "/admin/requests"); }
  // The endpoint index of each recorded request, oldest first.
  std::vector<int> RequestEndpoints();
  void Script(const nlohmann::json& answer) { Admin("POST", "/admin/script", answer); }
  void State(const nlohmann::json& parts) { Admin("POST", "/admin/state", parts); }
  void Release() { Admin("POST", "/admin/release", nlohmann::json::object()); }
  void Reset() { Admin("POST", "/admin/reset", nlohmann::json::object()); }

 private:
  FakeProcess proc_;
};

}  // namespace tunlab::testing
