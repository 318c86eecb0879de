#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <cstdio>

#include <cstdlib>
#include <fstream>

#include "testing/tls.h"
#include "util/crypto.h"

namespace tunlab::net {
namespace {

using testing::Cert;
using testing::Key;
using testing::NewCert;
using testing::NewKey;

// ---- TLS policy, checked with a real handshake over an in-memory pipe ----

struct Outcome {
  // Reflects the client's side alone; the server's result is not kept.
  bool ok;
  std::string report;
};

Outcome handshake(const std::vector<Cert>& served, const Key& leaf_key, const TlsConfig& tls) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, served[0].get());
  for (std::size_t i = 1; i < served.size(); ++i) {
    X509_up_ref(served[i].get());
    SSL_CTX_add_extra_chain_cert(sctx, served[i].get());
  }
  SSL_CTX_use_PrivateKey(sctx, leaf_key.get());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  TlsVerifyReport report;
  ConfigureSslCtx(tls, cctx, &report);

  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  SSL_set1_host(client, "localhost");
  SSL_set_tlsext_host_name(client, "localhost");
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(server, a, a);
  SSL_set_bio(client, b, b);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  int rc_client = -1;
  for (int i = 0; i < 20; ++i) {
    rc_client = SSL_do_handshake(client);
    const int rc_server = SSL_do_handshake(server);
    if (rc_client == 1 && rc_server == 1) break;
    const int e = SSL_get_error(client, rc_client);
    if (rc_client <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ERR_clear_error();
  return {rc_client == 1, report.Take().Text()};
}

std::string digestHex(const Cert& c) {
  auto d = embed::PublicKeyDigest(c.get());
  return util::HexEncode(util::Bytes(d.begin(), d.end()));
}

// Two ways up from one leaf: through intermediate M issued by B (under root
// R1), or through M', the same subject and key cross-signed by root R2.
struct Pki {
  // Members are initialised in declaration order, so keys come before certificates and issuers
  // before what they sign.
  Key r1k = NewKey(), r2k = NewKey(), bk = NewKey(), mk = NewKey(), lk = NewKey();
  Cert r1 = NewCert("Root One", r1k, nullptr, nullptr, true);
  Cert r2 = NewCert("Root Two", r2k, nullptr, nullptr, true);
  Cert b = NewCert("Bridge", bk, r1.get(), r1k.get(), true);
  Cert m = NewCert("Mid", mk, b.get(), bk.get(), true);
  Cert m_cross = NewCert("Mid", mk, r2.get(), r2k.get(), true);
  Cert leaf = NewCert("localhost", lk, m.get(), mk.get(), false);

  TlsConfig Embedded(const std::vector<Cert>& roots, std::vector<std::string> blocked_hex) const {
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
  const Case cases[] = {
      {"pool root", {p.leaf, p.m, p.b}, {p.r1}, {}, true, ""},
      {"root not in pool", {p.leaf, p.m, p.b}, {p.r2}, {}, false, ""},
      {"blocked intermediate", {p.leaf, p.m, p.b}, {p.r1, p.r2}, {digestHex(p.b)}, false, blocked},
      {"blocked root", {p.leaf, p.m, p.b}, {p.r1}, {digestHex(p.r1)}, false, blocked},
      {"second chain clean", {p.leaf, p.m, p.b, p.m_cross}, {p.r1, p.r2}, {digestHex(p.b)}, true, ""},
      {"both chains blocked", {p.leaf, p.m, p.b, p.m_cross}, {p.r1, p.r2}, {digestHex(p.m)}, false, blocked},
      {"blocked leaf", {p.leaf, p.m, p.b}, {p.r1}, {digestHex(p.leaf)}, false, blocked},
  };
  for (const auto& c : cases) {
    auto out = handshake(c.served, p.lk, p.Embedded(c.roots, c.blocked));
    EXPECT_EQ(out.ok, c.ok) << c.name;
    EXPECT_EQ(out.report, c.report) << c.name;
  }
}

TEST(ApiTls, SystemModeUsesSystemRootsWithoutBlockList) {
  Pki p;
  const std::string file = ::testing::TempDir() + std::to_string(::getpid()) + "-system_roots.pem";
  std::ofstream(file) << testing::CertPem(p.r1.get());
  // OpenSSL's default verify paths honour this variable; it stands in for
  // the operating system's trust store.
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  TlsConfig system;
  system.mode = config::kCaModeSystem;
  EXPECT_TRUE(handshake({p.leaf, p.m, p.b}, p.lk, system).ok);
  ::unsetenv("SSL_CERT_FILE");
  std::remove(file.c_str());
  EXPECT_FALSE(handshake({p.leaf, p.m, p.b}, p.lk, system).ok);
}

TEST(ApiTls, NoVerifyAcceptsSelfSigned) {
  auto k = NewKey();
  auto self = NewCert("localhost", k, nullptr, nullptr, false);
  TlsConfig tls;
  tls.mode = config::kCaModeNoVerify;
  EXPECT_TRUE(handshake({self}, k, tls).ok);
  EXPECT_FALSE(handshake({self}, k, Pki().Embedded({}, {})).ok);
}

}  // namespace
}  // namespace tunlab::net
