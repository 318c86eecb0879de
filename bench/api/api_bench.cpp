// API requests per second against the local stand-in of the service
// (tools/fake-service), over HTTP and HTTPS, with the client's connection
// reuse and with a new connection for every request ("Connection: close").
//
//   build/bench/api [requests]     (default 1000 per figure)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "tls_test_util.h"

namespace {

using namespace tunlab;
using Clock = std::chrono::steady_clock;

struct StandIn {
  pid_t pid = -1;
  std::vector<std::string> endpoints;

  explicit StandIn(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    args.insert(args.begin(), {"/usr/bin/python3", std::string(TUNLAB_SOURCE_DIR) + "/tools/fake-service/fake_service.py"});
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[4096];
    if (std::fgets(line, sizeof line, f) == nullptr) {
      std::fprintf(stderr, "fake service did not start\n");
      std::exit(1);
    }
    ::fclose(f);
    endpoints = nlohmann::json::parse(line)["endpoints"].get<std::vector<std::string>>();
  }
  ~StandIn() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

double RequestsPerSecond(api::API& client, int n, bool reuse) {
  const std::vector<api::Header> close = {{{"Connection", {"close"}}}};
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto resp = client.requestWithFallback(nullptr, "GET", "user/info", nullptr, true,
                                           reuse ? std::vector<api::Header>{} : close);
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "request failed: %s\n", resp ? "bad status" : resp.Err().Text().c_str());
      std::exit(1);
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void Measure(const char* name, const StandIn& s, net::TlsConfig tls, int n) {
  api::ApiOptions o;
  o.endpoints = s.endpoints;
  o.forced_idx = 0;
  o.tls = std::move(tls);
  o.dialer = std::make_shared<net::ApiDialer>(std::make_shared<net::dns::SystemResolver>(), std::chrono::seconds(5));
  api::API client(std::move(o));
  client.SetToken("test-token");
  RequestsPerSecond(client, 20, true);  // warm-up
  const double reuse = RequestsPerSecond(client, n, true);
  const double fresh = RequestsPerSecond(client, n, false);
  std::printf("%-6s reused connection: %8.0f req/s   new connection per request: %8.0f req/s   (x%.1f)\n", name,
              reuse, fresh, reuse / fresh);
}

std::string WriteTemp(const std::string& name, const std::string& content) {
  const std::string path = "/tmp/tunlab-api-bench-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream(path) << content;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  {
    StandIn plain({});
    net::TlsConfig tls;
    tls.mode = config::kCaModeNoVerify;
    Measure("http", plain, tls, n);
  }
  {
    auto root_key = testing::NewKey();
    auto leaf_key = testing::NewKey();
    auto root = testing::NewCert("Bench Root", root_key, nullptr, nullptr, true);
    auto leaf = testing::NewCert("localhost", leaf_key, root.get(), root_key.get(), false);
    const std::string cert = WriteTemp("cert.pem", testing::CertPem(leaf.get()));
    const std::string key = WriteTemp("key.pem", testing::KeyPem(leaf_key.get()));
    StandIn tls_server({"--tls-cert", cert, "--tls-key", key});
    // The embedded policy with the bench root as the only trusted root.
    auto pool = std::make_shared<embed::RootPool>();
    pool->Add(root.get());
    net::TlsConfig tls;
    tls.roots = pool;
    tls.blocked = std::make_shared<embed::BlockedKeys>();
    Measure("https", tls_server, tls, n);
    std::remove(cert.c_str());
    std::remove(key.c_str());
  }
  return 0;
}
