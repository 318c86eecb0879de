// Runs the stand-ins in tools/fake-service (fake API, proxy) as child
// processes for a test and talks to their control interfaces.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tunlab::testing {

// Starts argv[0] with the given arguments; its standard output goes to
// stdout_fd when that is not -1.
inline pid_t Spawn(std::vector<std::string> argv_s, int stdout_fd = -1, int close_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    if (close_fd >= 0) ::close(close_fd);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Any child process, terminated and collected at the end of the test.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) : pid_(Spawn(std::move(argv))) {}
  ~ChildProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 protected:
  ChildProcess() = default;
  pid_t pid_ = -1;
};

// A Python stand-in that prints one JSON line once it is listening.
class FakeProcess : public ChildProcess {
 public:
  FakeProcess(const std::string& script, const std::vector<std::string>& args = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TUNLAB_SOURCE_DIR) + "/tools/fake-service/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv, out[1], out[0]);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[4096];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    ::fclose(f);
    if (!got) throw std::runtime_error(script + " did not start");
    info = nlohmann::json::parse(line);
  }

  nlohmann::json info;
};

// A port of 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls until a server accepts on the port, for programs that do not say
// when they are ready; false after 10 s.
inline bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

// A plain HTTP call for control interfaces: the JSON answer, or null.
inline nlohmann::json HttpJson(const std::string& method, const std::string& url, const nlohmann::json& body) {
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(rc));
  return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

class FakeService {
 public:
  explicit FakeService(const std::vector<std::string>& args = {}) : proc_("fake_service.py", args) {}

  std::vector<std::string> Endpoints() const { return proc_.info["endpoints"].get<std::vector<std::string>>(); }
  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    return HttpJson(method, proc_.info["admin"].get<std::string>() + path, body);
  }
  void Endpoint(int i, const std::string& mode, int status = 503) {
    Admin("POST", "/admin/endpoint/" + std::to_string(i), {{"mode", mode}, {"status", status}});
  }
  void AllEndpoints(const std::string& mode) {
    for (int i = 0; i < 4; ++i) Endpoint(i, mode);
  }
  nlohmann::json Requests() { return Admin("GET", "/admin/requests"); }
  // The endpoint index of each recorded request, oldest first.
  std::vector<int> RequestEndpoints() {
    std::vector<int> out;
    for (const auto& r : Requests()) out.push_back(r["endpoint"].get<int>());
    return out;
  }
  void Script(const nlohmann::json& answer) { Admin("POST", "/admin/script", answer); }
  void State(const nlohmann::json& parts) { Admin("POST", "/admin/state", parts); }
  void Release() { Admin("POST", "/admin/release", nlohmann::json::object()); }
  void Reset() { Admin("POST", "/admin/reset", nlohmann::json::object()); }

 private:
  FakeProcess proc_;
};

}  // namespace tunlab::testing
