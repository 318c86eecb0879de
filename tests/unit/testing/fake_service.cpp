#include "testing/fake_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tunlab::testing {
namespace {

std::size_t append(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The first line the child writes to `fd`, which this closes.
std::string firstLine(int fd) {
  FILE* f = ::fdopen(fd, "r");
  char line[4096];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  ::fclose(f);
  return got ? line : "";
}

}  // namespace

nlohmann::json HttpJson(const std::string& method, const std::string& url, const nlohmann::json& body) {
  CURL* c = curl_easy_init();
  std::string out;
  const std::string data = body.is_null() ? "" : body.dump();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(rc));
  return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

FakeProcess::FakeProcess(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A bare name is a script of tools/fake-service; "dir/name" is tools/dir/name.
  const std::string path = script.find('/') == std::string::npos ? "fake-service/" + script : script;
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(TUNLAB_SOURCE_DIR) + "/tools/" + path};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    proc_ = std::make_unique<HelperProcess>(argv, out[1]);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  const std::string line = firstLine(out[0]);
  if (line.empty()) throw std::runtime_error(script + " did not start");
  info = nlohmann::json::parse(line);
}

nlohmann::json FakeService::Admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
  return HttpJson(method, proc_.info["admin"].get<std::string>() + path, body);
}

void FakeService::Endpoint(int i, const std::string& mode, int status) {
  Admin("POST", "/admin/endpoint/" + std::to_string(i), {{"mode", mode}, {"status", status}});
}

void FakeService::AllEndpoints(const std::string& mode) {
  for (int i = 0; i < 4; ++i) Endpoint(i, mode);
}

std::vector<int> FakeService::RequestEndpoints() {
  std::vector<int> out;
  for (const auto& r : Requests()) out.push_back(r["endpoint"].get<int>());
  return out;
}

}  // namespace tunlab::testing
