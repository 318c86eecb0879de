// The TLS policy of outbound connections, applied to an OpenSSL context.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace tunlab::net {

namespace {

using ChainPtr = std::shared_ptr<STACK_OF(X509)>;

ChainPtr ownChain(STACK_OF(X509) * sk) {
  return ChainPtr(sk, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
}

struct VerifyState {
  TlsConfig tls;
  TlsVerifyReport* report;
};

void freeVerifyState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyState*>(ptr); }

// The context owns its verification state, so a connection pool may keep the
// context for as long as it likes.
int verifyStateIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifyState);
  return idx;
}

using Path = std::vector<X509*>;

// Verifies exactly this path (leaf first, pool root last) with the checks of
// the original verification: validity, purpose, constraints, names.
bool verifyPath(X509_STORE_CTX* sctx, const VerifyState& st, const Path& path) {
  auto trusted = ownChain(sk_X509_new_null());
  auto untrusted = ownChain(sk_X509_new_null());
  for (std::size_t i = 1; i < path.size(); ++i) {
    X509_up_ref(path[i]);
    sk_X509_push(i + 1 == path.size() ? trusted.get() : untrusted.get(), path[i]);
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> alt(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(alt.get(), st.tls.roots->Store(), path.front(), untrusted.get()) != 1) return false;
  X509_STORE_CTX_set0_trusted_stack(alt.get(), trusted.get());
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(alt.get()), X509_STORE_CTX_get0_param(sctx));
  const bool ok = X509_verify_cert(alt.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool issuedBy(X509* cert, X509* issuer) {
  const bool ok = X509_check_issued(issuer, cert) == X509_V_OK && X509_verify(cert, X509_get0_pubkey(issuer)) == 1;
  ERR_clear_error();
  return ok;
}

struct PathSearch {
  X509_STORE_CTX* sctx;
  const VerifyState& st;
  std::vector<X509*> candidates;  // certificates with unblocked keys
  int budget = 64;                // bounds the work a hostile peer can cause

  bool FromPool(X509* c) const {
    for (const auto& r : st.tls.roots->Certs()) {
      if (r.get() == c) return true;
    }
    return false;
  }

  // Depth-first over issuers, ending at a pool root; blocked keys never enter.
  bool Extend(Path& path) {
    X509* top = path.back();
    if (path.size() > 1 && FromPool(top)) return verifyPath(sctx, st, path);
    if (path.size() >= 10 || --budget < 0) return false;
    for (X509* c : candidates) {
      if (std::find(path.begin(), path.end(), c) != path.end() || !issuedBy(top, c)) continue;
      path.push_back(c);
      if (Extend(path)) return true;
      path.pop_back();
    }
    return false;
  }
};

// The library's verification yields one chain. When it carries a blocked
// key, another verified chain may exist through other issuers (a cross-signed
// intermediate, a second root); look for one made of unblocked keys only.
ChainPtr verifyAvoidingBlocked(X509_STORE_CTX* sctx, const VerifyState& st) {
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  const auto& blocked = *st.tls.blocked;
  if (blocked.Contains(embed::PublicKeyDigest(leaf))) return nullptr;
  PathSearch search{sctx, st, {}};
  STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) search.candidates.push_back(sk_X509_value(peer, i));
  for (const auto& r : st.tls.roots->Certs()) search.candidates.push_back(r.get());
  std::erase_if(search.candidates, [&](X509* c) { return blocked.Contains(embed::PublicKeyDigest(c)); });
  Path path{leaf};
  if (!search.Extend(path)) return nullptr;
  auto chain = ownChain(sk_X509_new_null());
  for (X509* c : path) {
    X509_up_ref(c);
    sk_X509_push(chain.get(), c);
  }
  return chain;
}

int verifyEmbedded(X509_STORE_CTX* sctx, void* arg) {
  const auto* st = static_cast<const VerifyState*>(arg);
  if (X509_verify_cert(sctx) != 1) return 0;
  std::vector<ChainPtr> chains{ownChain(X509_STORE_CTX_get1_chain(sctx))};
  if (st->tls.blocked->Blocks(chains[0].get())) {
    if (auto alt = verifyAvoidingBlocked(sctx, *st)) chains.push_back(std::move(alt));
  }
  std::vector<STACK_OF(X509)*> raw;
  raw.reserve(chains.size());
  for (const auto& c : chains) raw.push_back(c.get());
  auto err = st->tls.blocked->CheckVerifiedChains(raw);
  if (!err) return 1;
  if (st->report != nullptr) st->report->Set(err);
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

void TlsVerifyReport::Set(util::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

util::Error TlsVerifyReport::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(err_, util::Error());
}

TlsConfig GetApiTlsConfig(const config::Config& cfg) {
  TlsConfig tls;
  {
    std::shared_lock lock(cfg.Mutex());
    if (cfg.ApiCaMode == config::kCaModeSystem || cfg.ApiCaMode == config::kCaModeNoVerify) tls.mode = cfg.ApiCaMode;
  }
  if (tls.mode == config::kCaModeEmbedded) {
    tls.roots = embed::EmbeddedRootPool();
    static const auto blocked = std::make_shared<const embed::BlockedKeys>();
    tls.blocked = blocked;
  }
  return tls;
}

void ConfigureSslCtx(const TlsConfig& tls, SSL_CTX* ctx, TlsVerifyReport* report) {
  if (tls.mode == config::kCaModeNoVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (tls.mode == config::kCaModeSystem) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  SSL_CTX_set1_cert_store(ctx, tls.roots->Store());
  const int idx = verifyStateIndex();
  delete static_cast<VerifyState*>(SSL_CTX_get_ex_data(ctx, idx));
  auto* st = new VerifyState{tls, report};
  SSL_CTX_set_ex_data(ctx, idx, st);
  SSL_CTX_set_cert_verify_callback(ctx, verifyEmbedded, st);
}

}  // namespace tunlab::net
