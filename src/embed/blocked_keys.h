// The block list of public keys that must never appear in an accepted
// certificate chain, whoever signed them.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "util/error.h"

namespace tunlab::embed {

using KeyDigest = std::array<unsigned char, 32>;

inline constexpr std::string_view kBlockedChainMessage = "TLS 证书验证失败: 没有不含已封禁公钥的可信证书链";

class BlockedKeys {
 public:
  // Each entry is the hex SHA-256 of a DER SubjectPublicKeyInfo; entries
  // that are not 32 bytes of hex are ignored.
  explicit BlockedKeys(std::span<const std::string_view> hex_digests = build::kBlockedKeyDigests);

  bool Contains(const KeyDigest& digest) const;
  // True when any certificate of the chain carries a blocked key.
  bool Blocks(STACK_OF(X509) * chain) const;
  // The first chain that is not empty and carries no blocked key is accepted;
  // with none, the error says so.
  util::Error CheckVerifiedChains(std::span<STACK_OF(X509) * const> chains) const;

 private:
  std::vector<KeyDigest> digests_;
};

// SHA-256 of the certificate's DER-encoded SubjectPublicKeyInfo.
KeyDigest PublicKeyDigest(X509* cert);

}  // namespace tunlab::embed
