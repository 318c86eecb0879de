#include "testing/tls.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace tunlab::testing {
namespace {

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

Cert NewCert(const std::string& cn, const Key& key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
             const std::string& dns) {
  static std::atomic<long> serial = 1;
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  addExt(c, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, signer, NID_ext_key_usage, "serverAuth");
    addExt(c, signer, NID_subject_alt_name, ("DNS:" + dns + ",IP:127.0.0.1").c_str());
  }
  if (issuer) addExt(c, signer, NID_authority_key_identifier, "keyid:always");
  X509_sign(c, issuer_key ? issuer_key : key.get(), EVP_sha256());
  return Cert(c, X509_free);
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::shared_ptr<STACK_OF(X509)> Chain(const std::vector<Cert>& certs) {
  STACK_OF(X509)* sk = sk_X509_new_null();
  for (const auto& c : certs) {
    // The stack's deleter frees one reference per entry, so one is added here.
    X509_up_ref(c.get());
    sk_X509_push(sk, c.get());
  }
  return std::shared_ptr<STACK_OF(X509)>(sk, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
}

}  // namespace tunlab::testing
