/*
 * Checks the client's TLS policy, proxy choice and dialling without an outside server. A TLS case
 * turns a TlsConfig into a client context, runs a handshake against a server in the same thread
 * and compares the outcome and the verification report. Proxy cases feed variables through a fake
 * lookup or follow a live Config, and dialling cases pair a scripted resolver with loopback
 * sockets. Some tests change process-wide environment variables, so they must not run in parallel
 * threads of one process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "config/api_policy.h"
#include "tls_test_util.h"
#include "util/crypto.h"

namespace tunlab::config {
namespace {

using testing::Cert;
using testing::Key;
using testing::NewCert;
using testing::NewKey;

// ---- TLS policy, checked with a real handshake over an in-memory pipe ----

struct Outcome {
  // Judged from the client's side alone, as it is the client's policy that is tested.
  bool ok;
  // Set when the block list caused the refusal. An untrusted root leaves it empty.
  std::string report;
};

// The list must not be empty: served[0] is the leaf and has to match leaf_key, and the others are
// sent along as intermediates in the given order.
Outcome Handshake(const std::vector<Cert>& served, const Key& leaf_key, const TlsConfig& tls) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, served[0].get());
  for (std::size_t i = 1; i < served.size(); ++i) {
    // SSL_CTX_add_extra_chain_cert takes over a reference without adding one. Without this extra
    // one, freeing the context would release a certificate that the caller still holds.
    X509_up_ref(served[i].get());
    SSL_CTX_add_extra_chain_cert(sctx, served[i].get());
  }
  SSL_CTX_use_PrivateKey(sctx, leaf_key.get());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // The client context is given a pointer to this, so it has to live until the handshake is over.
  TlsVerifyReport report;
  ConfigureSslCtx(tls, cctx, &report);

  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  // This sets the name the certificate is checked against. The next call only sends the name to
  // the server as SNI, and neither does the work of the other.
  SSL_set1_host(client, "localhost");
  SSL_set_tlsext_host_name(client, "localhost");
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  // With one BIO for both directions, SSL_set_bio takes a single reference. SSL_free releases it,
  // so the pair is not freed separately.
  SSL_set_bio(server, a, a);
  SSL_set_bio(client, b, b);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  int rc_client = -1;
  // Both ends share one thread and take turns, the client first because it opens the handshake.
  // The limit ends the loop if both keep waiting for data.
  for (int i = 0; i < 20; ++i) {
    rc_client = SSL_do_handshake(client);
    const int rc_server = SSL_do_handshake(server);
    // In TLS 1.3 the client finishes before the server has read its last message, so one side
    // being done is not enough. Repeating the call on a finished side just returns 1 again.
    if (rc_client == 1 && rc_server == 1) break;
    const int e = SSL_get_error(client, rc_client);
    // Wanting to read or write only means that it is the other side's turn. Another error is
    // final, and rc_client then stays below 1.
    if (rc_client <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  // OpenSSL's error queue belongs to the thread, and leftovers from a refused handshake would
  // mislead SSL_get_error in the next one.
  ERR_clear_error();
  return {rc_client == 1, report.Take().Text()};
}

// Depends on the key alone, so m and m_cross below give the same digest.
std::string DigestHex(const Cert& c) {
  auto d = embed::PublicKeyDigest(c.get());
  return util::HexEncode(util::Bytes(d.begin(), d.end()));
}

// Two ways up from one leaf: through intermediate M issued by B (under root
// R1), or through M', the same subject and key cross-signed by root R2.
struct Pki {
  // Keys come first because the certificates below use them while the members are initialised in
  // order.
  Key r1k = NewKey(), r2k = NewKey(), bk = NewKey(), mk = NewKey(), lk = NewKey();
  Cert r1 = NewCert("Root One", r1k, nullptr, nullptr, true);
  Cert r2 = NewCert("Root Two", r2k, nullptr, nullptr, true);
  Cert b = NewCert("Bridge", bk, r1.get(), r1k.get(), true);
  Cert m = NewCert("Mid", mk, b.get(), bk.get(), true);
  Cert m_cross = NewCert("Mid", mk, r2.get(), r2k.get(), true);
  // Signed with mk, so it verifies under m and m_cross alike. The full paths are leaf, m, b, r1
  // and leaf, m_cross, r2.
  Cert leaf = NewCert("localhost", lk, m.get(), mk.get(), false);

  TlsConfig Embedded(std::vector<Cert> roots, std::vector<std::string> blocked_hex) const {
    auto pool = std::make_shared<embed::RootPool>();
    for (auto& r : roots) pool->Add(r.get());
    std::vector<std::string_view> views(blocked_hex.begin(), blocked_hex.end());
    TlsConfig tls;
    tls.roots = pool;
    tls.blocked = std::make_shared<embed::BlockedKeys>(views);
    // BlockedKeys copies the digests, so the views may go.
    return tls;
  }
};

TEST(ApiTls, EmbeddedModeTrustsOnlyThePoolAndHonoursTheBlockList) {
  Pki p;
  const std::string blocked(embed::kBlockedChainMessage);
  struct Case {
    const char* name;
    std::vector<Cert> served;
    std::vector<Cert> roots;
    std::vector<std::string> blocked;
    bool ok;
    std::string report;
  };
  // A blocked key rules out a path, not the whole connection. With B blocked and M' served, the
  // path over R2 remains and the handshake succeeds. Without M' the same block is fatal, even
  // though R2 is trusted. Blocking M's key closes both paths, because M' has that key too.
  const Case cases[] = {
      {"pool root", {p.leaf, p.m, p.b}, {p.r1}, {}, true, ""},
      {"root not in pool", {p.leaf, p.m, p.b}, {p.r2}, {}, false, ""},
      {"blocked intermediate", {p.leaf, p.m, p.b}, {p.r1, p.r2}, {DigestHex(p.b)}, false, blocked},
      {"blocked root", {p.leaf, p.m, p.b}, {p.r1}, {DigestHex(p.r1)}, false, blocked},
      {"second chain clean", {p.leaf, p.m, p.b, p.m_cross}, {p.r1, p.r2}, {DigestHex(p.b)}, true, ""},
      {"both chains blocked", {p.leaf, p.m, p.b, p.m_cross}, {p.r1, p.r2}, {DigestHex(p.m)}, false, blocked},
      {"blocked leaf", {p.leaf, p.m, p.b}, {p.r1}, {DigestHex(p.leaf)}, false, blocked},
  };
  for (const auto& c : cases) {
    auto out = Handshake(c.served, p.lk, p.Embedded(c.roots, c.blocked));
    EXPECT_EQ(out.ok, c.ok) << c.name;
    EXPECT_EQ(out.report, c.report) << c.name;
  }
}

TEST(ApiTls, SystemModeUsesSystemRootsWithoutBlockList) {
  Pki p;
  // The process id keeps test processes running side by side from overwriting each other's file.
  const std::string file = ::testing::TempDir() + std::to_string(::getpid()) + "-system_roots.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // OpenSSL reads it.
  std::ofstream(file) << testing::CertPem(p.r1.get());
  // OpenSSL's default verify paths honour this variable; it stands in for
  // the operating system's trust store.
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  TlsConfig system;
  system.mode = kCaModeSystem;
  EXPECT_TRUE(Handshake({p.leaf, p.m, p.b}, p.lk, system).ok);
  ::unsetenv("SSL_CERT_FILE");
  // The roots are looked up again for each context, so the same chain is no longer trusted.
  EXPECT_FALSE(Handshake({p.leaf, p.m, p.b}, p.lk, system).ok);
}

TEST(ApiTls, NoVerifyAcceptsSelfSigned) {
  auto k = NewKey();
  auto self = NewCert("localhost", k, nullptr, nullptr, false);
  TlsConfig tls;
  tls.mode = kCaModeNoVerify;
  EXPECT_TRUE(Handshake({self}, k, tls).ok);
  // An empty pool trusts nothing, so the certificate accepted above is refused when it is
  // verified.
  EXPECT_FALSE(Handshake({self}, k, Pki().Embedded({}, {})).ok);
}

// ---- Proxy selection ----

std::map<std::string, std::string> g_env;
// Answers like getenv: null for an unset name, otherwise a pointer into g_env that holds only
// until the map is next changed.
const char* FakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ApiProxy, EnvironmentSelection) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    // Empty means a direct connection.
    std::string want;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{}, "https://api.example/v4/", ""},
      {{{"HTTPS_PROXY", p}}, "https://api.example/v4/", p},
      {{{"https_proxy", p}}, "https://api.example/v4/", p},
      {{{"HTTPS_PROXY", p}}, "http://api.example/v4/", ""},
      {{{"http_proxy", "proxy:8080"}}, "http://api.example/", "http://proxy:8080"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://api.example/", "socks5://s:1080"},
      {{{"HTTPS_PROXY", p}}, "https://localhost:8443/", ""},
      {{{"HTTPS_PROXY", p}}, "https://127.0.0.9/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "other, xample"}}, "https://api.example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "other, api.example"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"no_proxy", "example"}}, "https://a.b.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example"}}, "https://example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example:443"}}, "https://api.example/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example:8443"}}, "https://api.example/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "::2"}}, "https://[::2]:443/", ""},
  };
  for (const auto& c : cases) {
    g_env = c.env;
    auto got = ProxyFromEnvironment(c.url, FakeEnv);
    ASSERT_TRUE(got) << c.url << ": " << got.Err().Text();
    // Prints only the alphabetically first variable, so cases with the same URL can look alike in
    // a failure message.
    EXPECT_EQ(*got, c.want) << c.url << " with " << (c.env.empty() ? "" : c.env.begin()->first);
  }
  g_env = {{"HTTPS_PROXY", "http://[bad"}};
  EXPECT_TRUE(ProxyFromEnvironment("https://api.example/", FakeEnv).Err().Text().starts_with(
      "invalid proxy address \"http://[bad\""));
}

TEST(ApiProxy, FunctionFollowsTheConfiguredValuePerRequest) {
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  Config cfg;
  // The function keeps looking at cfg instead of a copy, so it must not be used after cfg is gone.
  auto fn = GetApiProxyFn(cfg);
  EXPECT_EQ(*fn("https://api.example/"), "");
  cfg.ApiProxy = "system";
  // "system" gives a direct connection here only because the variables were cleared above.
  EXPECT_EQ(*fn("https://api.example/"), "");
  cfg.ApiProxy = "http://127.0.0.1:3128";
  EXPECT_EQ(*fn("https://api.example/"), "http://127.0.0.1:3128");
  cfg.ApiProxy = "http://[::1";
  // Tests the result itself, not its value: a malformed address is an error and must not turn into
  // a direct connection.
  EXPECT_FALSE(fn("https://api.example/"));
}

// ---- Dialling ----

class FakeEntry : public api::dns::Entry {
 public:
  explicit FakeEntry(std::string ip) : ip_(std::move(ip)) {}
  std::string Addr() const override { return ip_; }
  // The dialer calls this when an address it was given does not connect.
  void Failed() override { ++failed; }
  int failed = 0;

 private:
  std::string ip_;
};

class FakeResolver : public api::dns::Resolver {
 public:
  util::Result<std::shared_ptr<api::dns::Entry>> GetIP(const util::Done*, std::string_view host) override {
    // Recorded before the outcome is decided, so failed lookups count too.
    asked.emplace_back(host);
    if (!entry) return util::Error::New("no response");
    // Hands out the same object each time, so the test can read the failure count from it
    // afterwards.
    return std::shared_ptr<api::dns::Entry>(entry);
  }
  std::shared_ptr<FakeEntry> entry;
  std::vector<std::string> asked;
};

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // Port 0 lets the kernel choose a free port, and getsockname then tells which. Nothing accepts,
  // but the kernel completes connections up to the backlog, which is enough for a dial to succeed.
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ApiDial, ResolvedAddressFallbackToSystemAndFailureReport) {
  Listener open;
  int closed_port;
  {
    // Closed at the end of this block, which leaves a port number where nothing listens.
    Listener l;
    closed_port = l.port;
  }
  auto resolver = std::make_shared<FakeResolver>();
  ApiDialer dialer(resolver, std::chrono::seconds(2));

  resolver->entry = std::make_shared<FakeEntry>("127.0.0.1");
  // Names under .invalid never resolve in public DNS, so a success shows that the resolver's
  // address was used.
  auto fd = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(open.port));
  ASSERT_TRUE(fd) << fd.Err().Text();
  ::close(*fd);
  int keepalive = 0;
  socklen_t len = sizeof keepalive;

  auto refused = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(closed_port));
  // The message names the address that was tried, not the host name.
  EXPECT_EQ(refused.Err().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
  // Exactly one: the successful dial before must not have reported a failure.
  EXPECT_EQ(resolver->entry->failed, 1);

  // Without an answer from the resolver the system resolves the name.
  resolver->entry = nullptr;
  auto by_name = dialer.DialContext(nullptr, "tcp", "localhost:" + std::to_string(open.port));
  ASSERT_TRUE(by_name) << by_name.Err().Text();
  ::getsockopt(*by_name, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  // The variable started at 0, so a 1 shows that the dialer turned keep-alive on.
  EXPECT_EQ(keepalive, 1);
  ::close(*by_name);
  // The resolver is asked first even for localhost, and the system steps in only after it fails.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"api.invalid", "api.invalid", "localhost"}));

  // An address without a port is refused, and so is a network other than TCP in the next check.
  EXPECT_FALSE(dialer.DialContext(nullptr, "tcp", "no-port"));
  EXPECT_FALSE(dialer.DialContext(nullptr, "udp", "localhost:53"));
}

TEST(ApiDial, HostPortSplitting) {
  std::string h, p;
  EXPECT_TRUE(SplitHostPort("[::1]:443", h, p));
  EXPECT_EQ(h, "::1");
  // The brackets are dropped on splitting and must return on joining, since the host itself
  // contains colons.
  EXPECT_EQ(JoinHostPort(h, p), "[::1]:443");
  EXPECT_TRUE(SplitHostPort("a.b:80", h, p));
  EXPECT_EQ(JoinHostPort(h, p), "a.b:80");
  EXPECT_FALSE(SplitHostPort("a.b", h, p));
  // Without brackets it is unclear which colon would start the port, so a bare IPv6 address is
  // refused.
  EXPECT_FALSE(SplitHostPort("::1", h, p));
}

}  // namespace
}  // namespace tunlab::config
