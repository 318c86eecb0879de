// OpenSSL-backed primitives.
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "build_settings.h"
#include "util/strings.h"

namespace tunlab::util {

// Wraps OpenSSL's random generator, HMAC, PBKDF2 and SHA-256, and converts byte vectors to and
// from hex and Base64 text. The functions build on each other: NewUuidV4 formats random bytes
// through HexEncode, and DeriveRemoteMgmtKey feeds a hex-decoded salt to Pbkdf2Sha256. They keep
// no changing state between calls, so no call order is needed. Malformed text comes back from the
// decoders as an error value, while RandomBytes aborts the process when it gets no randomness.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Result<Bytes> TryRandomBytes(std::size_t n) {
  Bytes out(n);
  // A request for zero bytes skips the generator and succeeds with an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Error::New("the random source failed");
  }
  return out;
}

Bytes RandomBytes(std::size_t n) {
  auto out = TryRandomBytes(n);
  // OpenSSL's generator only fails when the kernel cannot seed it; there is
  // no sound way to go on without randomness.
  if (!out) std::abort();
  return std::move(*out);
}

std::string NewUuidV4() {
  Bytes b = RandomBytes(16);
  // The high nibble of byte 6 holds the version and the top two bits of byte 8 the variant; the
  // other 122 bits stay random. For example 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in
  // byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const std::string h = HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

Bytes Hmac256(std::string_view message, std::string_view key) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes Pbkdf2Sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

Bytes Sha256(std::string_view data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Bytes DeriveRemoteMgmtKey(std::string_view password) {
  // Decoded once, on the first call, and reused after that. The salt, the iteration count and the
  // length all shape the key, so changing one of them gives a different key for the same password.
  static const Bytes salt = *HexDecode(build::kKdfSaltHex);
  return Pbkdf2Sha256(password, salt, 10000, 32);
}

std::string Base64Encode(const Bytes& data) {
  // Each started group of three bytes takes four characters: 1 byte gives 4 and 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Strict standard encoding: padded to a multiple of four, padding only at the end.
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: bad length");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two positions, and the check on pad below rejects a
      // letter that follows it, as in "ab=c".
      if (i + 2 < text.size() || ++pad > 2) return Errorf("illegal base64 data at input byte {}", i);
      continue;
    }
    if (pad > 0) return Errorf("illegal base64 data at input byte {}", i);
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return Errorf("illegal base64 data at input byte {}", i);
    // Each character adds six bits, and a byte is emitted once eight are waiting. For "TQ==", 19
    // and 16 give acc 1232 with 12 bits; shifting right by 4 yields 77, the letter M. Older bits
    // left in acc are masked off.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string HexEncode(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("encoding/hex: invalid byte: {:#x}", text[hi < 0 ? i : i + 1]);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the sizes must match before it runs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tunlab::util
