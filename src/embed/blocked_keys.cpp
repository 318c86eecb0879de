// Public-key block list checks over verified certificate chains.
#include "embed/blocked_keys.h"

#include <openssl/evp.h>

#include <algorithm>

#include "util/crypto.h"

namespace tunlab::embed {

// Decides whether a certificate chain is acceptable by comparing SHA-256 digests of its public
// keys with a decoded list. The constructor turns the hex entries into fixed 32-byte arrays;
// CheckVerifiedChains then walks the chains, and Blocks hashes each certificate's key until
// Contains finds a match. One clean chain is enough for acceptance.
BlockedKeys::BlockedKeys(std::span<const std::string_view> hex_digests) {
  for (auto hex : hex_digests) {
    auto bytes = util::HexDecode(hex);
    if (!bytes || bytes->size() != 32) continue;
    KeyDigest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    digests_.push_back(d);
  }
}

KeyDigest PublicKeyDigest(X509* cert) {
  KeyDigest d{};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (len > 0) EVP_Digest(der, static_cast<std::size_t>(len), d.data(), nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return d;
}

bool BlockedKeys::Contains(const KeyDigest& digest) const {
  return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
}

bool BlockedKeys::Blocks(STACK_OF(X509) * chain) const {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (Contains(PublicKeyDigest(sk_X509_value(chain, i)))) return true;
  }
  return false;
}

util::Error BlockedKeys::CheckVerifiedChains(std::span<STACK_OF(X509) * const> chains) const {
  for (auto* chain : chains) {
    // Empty chains are no evidence of trust, so they are skipped; if nothing else is left, the
    // loop falls through to the error.
    if (chain == nullptr || sk_X509_num(chain) == 0) continue;
    if (!Blocks(chain)) return {};
  }
  return util::Error::New(std::string(kBlockedChainMessage));
}

}  // namespace tunlab::embed
