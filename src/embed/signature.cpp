// Signature checks against the embedded service keys.
#include "embed/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>

namespace tunlab::embed {

namespace {

// Hashes the stream; the digest is what the signature covers.
util::Result<std::array<unsigned char, 32>> sha256Stream(std::istream& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buf;
  // The last read usually comes up short and sets the fail state, yet its bytes count, so gcount
  // is hashed before the loop tests the stream again. For 100,000 bytes the rounds deliver 65,536
  // and 34,464.
  while (data) {
    data.read(buf.data(), buf.size());
    if (data.gcount() > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(data.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit is taken as a read error.
  if (data.bad()) return util::Error::New("read error");
  std::array<unsigned char, 32> digest{};
  EVP_DigestFinal_ex(md.get(), digest.data(), nullptr);
  return digest;
}

}  // namespace

util::Error VerifySha256Rsa(const PublicKey& key, std::istream& data, std::span<const std::uint8_t> signature) {
  auto digest = sha256Stream(data);
  if (!digest) return digest.Err();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Padding and digest type can only be set after verify_init. Naming SHA-256 makes the check
  // cover the digest identifier inside the signature too, and the input is the finished digest,
  // not the data. Only a result of 1 passes; a mismatch and an internal error end in the same
  // message.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest->data(), digest->size()) == 1;
  // Failed checks leave entries on the thread's OpenSSL error queue, which a later caller could
  // mistake for its own.
  ERR_clear_error();
  if (!ok) return util::Error::New("rsa: verification error");
  return {};
}

util::Error VerifyOrvex(std::istream& data, std::span<const std::uint8_t> signature) {
  // The key comes from the published resources, so embed::Init must have succeeded; otherwise Get
  // aborts the process.
  return VerifySha256Rsa(OrvexSignKey(), data, signature);
}

}  // namespace tunlab::embed
