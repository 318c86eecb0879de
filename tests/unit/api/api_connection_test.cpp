// The API client's connections end to end: TLS policies against an HTTPS
// stand-in, and proxies.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api.h"
#include "api/request.h"
#include "testing/fake_service.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "testing/tls.h"
#include "util/crypto.h"

namespace tunlab::api {
namespace {

using testing::Cert;
using testing::Key;
using testing::NewCert;
using testing::NewKey;

// Test processes may run side by side, each with certificates of its own.
std::string writeFile(const std::string& name, const std::string& content) {
  // Static, so the directory outlives the call and the returned paths stay usable by servers
  // started later in the process.
  static const testing::TempDir dir("tunlab-api-connection");
  testing::WriteFile(dir / name, content);
  return dir / name;
}

// Gives a certificate's public key digest as hex text, the form in which the tests pass entries to
// the block list.
std::string digestHex(const Cert& c) {
  auto d = embed::PublicKeyDigest(c.get());
  return util::HexEncode(util::Bytes(d.begin(), d.end()));
}

std::shared_ptr<net::ApiDialer> systemDialer() {
  return std::make_shared<net::ApiDialer>(std::make_shared<net::dns::SystemResolver>(), std::chrono::seconds(5));
}

// An HTTPS stand-in whose leaf is issued by intermediate "Bridge" under
// root R1.
class ApiTlsTest : public ::testing::Test {
 protected:
  // Certificates and both servers are made once and shared by the whole suite; the tests differ
  // only in the client's TLS settings.
  static void SetUpTestSuite() {
    s_ = new Shared();
    // The leaf comes first, as TLS expects, followed by its issuer. The root is not sent, so the
    // client has to have R1 among its own trusted roots.
    const std::string chain = testing::CertPem(s_->leaf.get()) + testing::CertPem(s_->bridge.get());
    s_->fake = std::make_unique<testing::FakeService>(
        std::vector<std::string>{"--tls-cert", writeFile("chain.pem", chain), "--tls-key",
                                 writeFile("leaf.key", testing::KeyPem(s_->lk.get()))});
    // This server's certificate has no issuer but itself, so no root pool holding only R1 can
    // vouch for it.
    s_->self_signed = std::make_unique<testing::FakeService>(
        std::vector<std::string>{"--tls-cert", writeFile("self.pem", testing::CertPem(s_->self.get())), "--tls-key",
                                 writeFile("self.key", testing::KeyPem(s_->sk.get()))});
  }
  static void TearDownTestSuite() {
    // Deleting the shared state destroys both server objects at the end of the suite rather than
    // leaving them until the process exits.
    delete s_;
    s_ = nullptr;
  }

  struct Shared {
    // Members are initialized in declaration order, and the certificates below use these keys and
    // each other: keys first, then root, bridge and leaf. Reordering them would sign with objects
    // that do not exist yet.
    Key r1k = NewKey(), bk = NewKey(), lk = NewKey(), sk = NewKey();
    Cert r1 = NewCert("Root One", r1k, nullptr, nullptr, true);
    Cert bridge = NewCert("Bridge", bk, r1.get(), r1k.get(), true);
    Cert leaf = NewCert("localhost", lk, bridge.get(), bk.get(), false);
    Cert self = NewCert("localhost", sk, nullptr, nullptr, false);
    std::unique_ptr<testing::FakeService> fake;
    std::unique_ptr<testing::FakeService> self_signed;
  };
  static Shared* s_;

  // Makes one request with a client and dialer of its own, so no connection opened under one TLS
  // policy can serve a call under another. The result is false when the server was accepted, hence
  // EXPECT_FALSE for success in the tests.
  static util::Error call(const net::TlsConfig& tls, testing::FakeService& fake) {
    ApiOptions o;
    o.endpoints = fake.Endpoints();
    o.forced_idx = 0;
    o.tls = tls;
    o.dialer = systemDialer();
    API api(std::move(o));
    api.SetToken("test-token");
    return api.GetUserInfo().Err();
  }

  static net::TlsConfig embedded(const std::vector<Cert>& roots, std::vector<std::string> blocked) {
    auto pool = std::make_shared<embed::RootPool>();
    for (auto& r : roots) pool->Add(r.get());
    // The views point into the by-value parameter's strings, which last only until this function
    // returns.
    std::vector<std::string_view> views(blocked.begin(), blocked.end());
    net::TlsConfig tls;
    tls.roots = pool;
    tls.blocked = std::make_shared<embed::BlockedKeys>(views);
    return tls;
  }
};
ApiTlsTest::Shared* ApiTlsTest::s_ = nullptr;

TEST_F(ApiTlsTest, EmbeddedModeWithBlockList) {
  {
    // The control case: the same root with an empty block list connects, so the failure below
    // comes from the blocked key alone.
    const util::Error err = call(embedded({s_->r1}, {}), *s_->fake);
    EXPECT_FALSE(err) << err.Text();
  }

  // The blocked key is the intermediate's, not the leaf's, so the check has to look at the rest of
  // the chain as well. The error must carry both the general connection prefix and the specific
  // reason.
  const std::string blocked = call(embedded({s_->r1}, {digestHex(s_->bridge)}), *s_->fake).Text();
  EXPECT_TRUE(blocked.starts_with(kConnectFailureText)) << blocked;
  EXPECT_TRUE(blocked.ends_with(std::string(embed::kBlockedChainMessage))) << blocked;

  // A root that only the system would trust is not in the pool.
  auto other = NewKey();
  EXPECT_TRUE(call(embedded({NewCert("Other", other, nullptr, nullptr, true)}, {}), *s_->fake));
}

// OpenSSL takes its default CA file from SSL_CERT_FILE, so R1 counts as a system root for the
// first call and no longer for the second.
TEST_F(ApiTlsTest, SystemModeIgnoresTheBlockList) {
  ::setenv("SSL_CERT_FILE", writeFile("sys-roots.pem", testing::CertPem(s_->r1.get())).c_str(), 1);
  net::TlsConfig system;
  system.mode = config::kCaModeSystem;
  EXPECT_FALSE(call(system, *s_->fake));
  ::unsetenv("SSL_CERT_FILE");
  // This would succeed if the roots loaded for the first call were kept, so it also shows that the
  // variable is read anew.
  EXPECT_TRUE(call(system, *s_->fake));
}

TEST_F(ApiTlsTest, NoVerifyAcceptsASelfSignedServer) {
  net::TlsConfig none;
  none.mode = config::kCaModeNoVerify;
  EXPECT_FALSE(call(none, *s_->self_signed));
  // The same server is refused when verification is on, which shows that the acceptance above is
  // due to the mode.
  EXPECT_TRUE(call(embedded({s_->r1}, {}), *s_->self_signed));
}

// An HTTP/2 server (nghttpd) offering "h2" by ALPN: the client takes it.
TEST_F(ApiTlsTest, Http2IsNegotiatedByAlpn) {
  const char* nghttpd = "/usr/sbin/nghttpd";
  if (::access(nghttpd, X_OK) != 0) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  const testing::TempDir root("tunlab-h2root");
  // nghttpd serves files below its -d directory, so the endpoint path /v4/ plus "nodes" maps to
  // this file and its content becomes the response body.
  std::filesystem::create_directories(root / "v4");
  testing::WriteFile(root / "v4/nodes", "{}");
  const int port = testing::FreePort();
  testing::HelperProcess server(
      {nghttpd, "-a", "127.0.0.1", "-d", root.Path(), std::to_string(port),
       writeFile("h2.key", testing::KeyPem(s_->lk.get())),
       writeFile("h2.pem", testing::CertPem(s_->leaf.get()) + testing::CertPem(s_->bridge.get()))});
  // The helper starts as a separate process; without this wait the request could arrive before it
  // listens.
  ASSERT_TRUE(testing::WaitForPort(port));

  ApiOptions o;
  o.endpoints = {"https://127.0.0.1:" + std::to_string(port) + "/v4/"};
  o.tls = embedded({s_->r1}, {});
  o.dialer = systemDialer();
  API api(std::move(o));
  auto resp = api.RequestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  ASSERT_TRUE(resp) << resp.Err().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->proto, "HTTP/2");
  EXPECT_EQ(resp->body, "{}");
}

// ---- Proxies ----

TEST(ApiProxyTest, ExplicitProxyCarriesTheRequestsAndSystemWithoutVariablesDoesNot) {
  // Variables set in the environment of the test run would otherwise send the "system" case
  // through some other proxy. Both spellings are cleared.
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  testing::FakeService fake;
  testing::FakeProcess proxy("fake_proxy.py");
  const std::string proxy_url = proxy.info["proxy"];
  auto proxy_log = [&] { return testing::HttpJson("GET", proxy_url + "/log", nullptr); };

  config::Config cfg;
  ApiOptions o;
  o.endpoints = fake.Endpoints();
  o.tls.mode = config::kCaModeNoVerify;
  // The function follows later changes to cfg: each assignment to ApiProxy below takes effect on
  // the next request of the same client. cfg is declared before the client and so outlives it.
  o.proxy = net::GetApiProxyFn(cfg);
  o.dialer = systemDialer();
  API api(std::move(o));
  api.SetToken("test-token");

  cfg.ApiProxy = "system";
  ASSERT_FALSE(api.GetUserInfo().Err());
  // With no variables set, "system" means a direct connection, so the proxy has seen nothing yet.
  EXPECT_TRUE(proxy_log().empty());

  cfg.ApiProxy = proxy_url;
  ASSERT_FALSE(api.GetUserInfo().Err());
  const auto log = proxy_log();
  ASSERT_EQ(log.size(), 1u);
  // A plain HTTP proxy is given the absolute URL in the request line, not just the path, so the
  // full endpoint appears in the log.
  EXPECT_EQ(log[0], "GET " + fake.Endpoints()[0] + "user/info HTTP/1.1");
  // One direct request plus one through the proxy: the second count shows that the proxy passed
  // the request on to the service.
  EXPECT_EQ(fake.Requests().size(), 2u);

  // The IPv6 bracket is never closed. A malformed address has to surface as an error instead of a
  // silent direct connection.
  cfg.ApiProxy = "http://[::1";
  const std::string err = api.GetUserInfo().Err().Text();
  EXPECT_NE(err.find("invalid proxy address"), std::string::npos) << err;
}

}  // namespace
}  // namespace tunlab::api
