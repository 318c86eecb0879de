// API requests per second against the local stand-in of the service
// (tools/fake-service), over HTTP and HTTPS, with the client's connection
// reuse and with a new connection for every request ("Connection: close").
//
//   build/bench/api [requests]     (default 1000 per figure)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api.h"
#include "testing/fake_service.h"
#include "testing/temp_dir.h"
#include "testing/tls.h"

namespace {

using namespace tunlab;
using Clock = std::chrono::steady_clock;

// Requests go out strictly one after another, so the figure is sequential time turned into a rate:
// 1000 requests in 0.5 s give 2000.
double requestsPerSecond(api::API& client, int n, bool reuse) {
  const std::vector<api::Header> close = {{{"Connection", {"close"}}}};
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto resp = client.RequestWithFallback(nullptr, "GET", "user/info", nullptr, true,
                                           reuse ? std::vector<api::Header>{} : close);
    // Anything but a 200 ends the whole run, because the time of a failed request would distort
    // the rate. The result is tested first, since the status is read only from one that holds a
    // response.
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "request failed: %s\n", resp ? "bad status" : resp.Err().Text().c_str());
      std::exit(1);
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(const char* name, const testing::FakeService& s, net::TlsConfig tls, int n) {
  api::ApiOptions o;
  o.endpoints = s.Endpoints();
  o.forced_idx = 0;
  o.tls = std::move(tls);
  o.dialer = std::make_shared<net::ApiDialer>(std::make_shared<net::dns::SystemResolver>(), std::chrono::seconds(5));
  api::API client(std::move(o));
  client.SetToken("test-token");
  // The rate is thrown away: these 20 requests keep the cost of the first connection out of the
  // reuse figure.
  requestsPerSecond(client, 20, true);  // warm-up
  const double reuse = requestsPerSecond(client, n, true);
  const double fresh = requestsPerSecond(client, n, false);
  std::printf("%-6s reused connection: %8.0f req/s   new connection per request: %8.0f req/s   (x%.1f)\n", name, reuse,
              fresh, reuse / fresh);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  {
    testing::FakeService plain;
    net::TlsConfig tls;
    tls.mode = config::kCaModeNoVerify;
    measure("http", plain, tls, n);
  }
  {
    auto root_key = testing::NewKey();
    auto leaf_key = testing::NewKey();
    // The root has no issuer to pass, hence the null pointers; the leaf below is given the root
    // and its key as issuer.
    auto root = testing::NewCert("Bench Root", root_key, nullptr, nullptr, true);
    auto leaf = testing::NewCert("localhost", leaf_key, root.get(), root_key.get(), false);
    // Declared before the server that is given its files, so it is destroyed after that server.
    const testing::TempDir dir("tunlab-api-bench");
    testing::WriteFile(dir / "cert.pem", testing::CertPem(leaf.get()));
    testing::WriteFile(dir / "key.pem", testing::KeyPem(leaf_key.get()));
    testing::FakeService tls_server({"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
    // The embedded policy with the bench root as the only trusted root.
    auto pool = std::make_shared<embed::RootPool>();
    pool->Add(root.get());
    net::TlsConfig tls;
    tls.roots = pool;
    tls.blocked = std::make_shared<embed::BlockedKeys>();
    measure("https", tls_server, tls, n);
  }
  return 0;
}
