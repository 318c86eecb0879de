// The remote-management link's message encryption: every binary message is
// a 24-byte random nonce followed by an XSalsa20-Poly1305 secretbox (16-byte
// authenticator, then the ciphertext) under the 32-byte remote-management
// key, so the relay in between never reads or forges a frame.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "util/crypto.h"

namespace tunlab::rpc {

inline constexpr std::size_t kRemoteKeySize = 32;
inline constexpr std::size_t kRemoteNonceSize = 24;

// Nonce and box of `plaintext`, with a fresh nonce from the system's random
// source. `key` must have kRemoteKeySize bytes.
std::string SealRemoteMessage(std::string_view plaintext, const util::Bytes& key);

enum class OpenFailure {
  kIncomplete,  // shorter than a nonce
  kMismatch,    // wrong key, or damaged on the way
};

// The plaintext of a sealed message, or why it cannot be opened.
std::variant<std::string, OpenFailure> OpenRemoteMessage(std::string_view message, const util::Bytes& key);

}  // namespace tunlab::rpc
