// Hashes, key derivation, randomness and the text encodings built on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tunlab::util {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view s);
std::string ToString(const Bytes& b);

// Fills n bytes from the operating system's cryptographic random source.
// RandomBytes ends the process when the source fails; callers that can
// report the failure use TryRandomBytes.
Result<Bytes> TryRandomBytes(std::size_t n);
Bytes RandomBytes(std::size_t n);
// A random (version 4) UUID, canonical lower-case form with hyphens.
std::string NewUuidV4();

Bytes Hmac256(std::string_view message, std::string_view key);
Bytes Pbkdf2Sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length);
Bytes Sha256(std::string_view data);

// The 32-byte remote-management key derived from what the user typed.
Bytes DeriveRemoteMgmtKey(std::string_view password);

// Standard alphabet with padding.
std::string Base64Encode(const Bytes& data);
Result<Bytes> Base64Decode(std::string_view text);
std::string HexEncode(const Bytes& data);
Result<Bytes> HexDecode(std::string_view text);

// Compares without leaking where the first difference is.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tunlab::util
