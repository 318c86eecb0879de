// Certificate generation with OpenSSL 3.
#include "config/webui_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "config/files.h"
#include "util/crypto.h"

namespace tunlab::config {
namespace {

using util::Error;

// Builds a self-signed RSA certificate in memory and stores it and its key as two PEM files.
// GenerateWebUiCert creates the key, has SelfSign fill in and sign the certificate, turns both
// into text through ToPem, and only then writes to disk. The OpenSSL objects are held by smart
// pointers, so an early return frees them.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// 3650 * 86,400 = 315,360,000 seconds, which fits even a 32-bit long.
constexpr long kValiditySeconds = 3650L * 24 * 60 * 60;

// Uniform in 0..4294967294.
std::uint64_t randomSerial() {
  for (;;) {
    const util::Bytes b = util::RandomBytes(4);
    std::uint32_t v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    if (v != 0xFFFFFFFFu) return v;
  }
}

X509Ptr selfSign(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(kWebUiCertCommonName.data());
  const bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), randomSerial()) == 1 &&
                  X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING, cn,
                                             static_cast<int>(kWebUiCertCommonName.size()), -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) &&
                  X509_set_pubkey(cert.get(), key) == 1 && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

// Runs a PEM writer into memory and returns the text, empty on failure.
template <class Writer>
std::string toPem(Writer write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace

Error GenerateWebUiCert(const std::string& cert_path, const std::string& key_path) {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Error::New("generate web ui key: rsa key generation failed");
  X509Ptr cert = selfSign(key.get());
  if (!cert) return Error::New("generate web ui certificate: signing failed");

  const std::string cert_pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // The "traditional" form of an RSA key is PKCS #1.
  const std::string key_pem = toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (cert_pem.empty() || key_pem.empty()) return Error::New("generate web ui certificate: pem encoding failed");

  if (Error err = WritePrivateFile(cert_path, cert_pem)) return err;
  return WritePrivateFile(key_path, key_pem);
}

}  // namespace tunlab::config
