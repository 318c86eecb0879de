// Checks of data signed by the service: RSASSA-PKCS1-v1_5 over SHA-256.
#pragma once

#include <cstdint>
#include <istream>
#include <span>

#include "embed/resources.h"
#include "util/error.h"

namespace tunlab::embed {

// Reads `data` to its end and verifies `signature` over its SHA-256 digest
// with `key`. Returns the read error, the verification error or no error.
util::Error VerifySha256Rsa(const PublicKey& key, std::istream& data, std::span<const std::uint8_t> signature);

// The same with the service signing key.
util::Error VerifyOrvex(std::istream& data, std::span<const std::uint8_t> signature);

}  // namespace tunlab::embed
