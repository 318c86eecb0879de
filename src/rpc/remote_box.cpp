#include "rpc/remote_box.h"

#include <sodium.h>

#include <stdexcept>

namespace tunlab::rpc {

namespace {

static_assert(crypto_secretbox_KEYBYTES == kRemoteKeySize);
static_assert(crypto_secretbox_NONCEBYTES == kRemoteNonceSize);

void requireSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

std::string SealRemoteMessage(std::string_view plaintext, const util::Bytes& key) {
  requireSodium();
  if (key.size() != kRemoteKeySize) throw std::invalid_argument("remote-management key must have 32 bytes");
  std::string out(kRemoteNonceSize + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kRemoteNonceSize);
  crypto_secretbox_easy(nonce + kRemoteNonceSize, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), nonce, key.data());
  return out;
}

std::variant<std::string, OpenFailure> OpenRemoteMessage(std::string_view message, const util::Bytes& key) {
  requireSodium();
  if (message.size() < kRemoteNonceSize) return OpenFailure::kIncomplete;
  const std::string_view box = message.substr(kRemoteNonceSize);
  if (key.size() != kRemoteKeySize || box.size() < crypto_secretbox_MACBYTES) return OpenFailure::kMismatch;
  std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(message.data());
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(), nonce,
                                 key.data()) != 0) {
    return OpenFailure::kMismatch;
  }
  return plain;
}

}  // namespace tunlab::rpc
