#include "testing/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "testing/temp_dir.h"

namespace tunlab::testing {

std::string ReadFixture(std::string_view relative_path) {
  return ReadFile(std::string(TUNLAB_SOURCE_DIR) + "/" + std::string(relative_path));
}

util::Bytes SignSha256(std::string_view key_fixture, std::string_view data) {
  const std::string pem = ReadFixture(key_fixture);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = 0;
  EVP_DigestSign(md.get(), nullptr, &len, bytes, data.size());
  util::Bytes sig(len);
  EVP_DigestSign(md.get(), sig.data(), &len, bytes, data.size());
  sig.resize(len);
  return sig;
}

}  // namespace tunlab::testing
