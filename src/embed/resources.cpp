// Start-up loading of the embedded keys, Web UI tree and root certificates.
#include "embed/resources.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

namespace tunlab::embed {

namespace {

// Turns embedded files into ready-to-use OpenSSL objects and publishes them once for the whole
// process. Init runs LoadResources on the embedded set, which parses two public keys, cuts out the
// Web UI subtree and fills a RootPool from the certificate files. The first failing step ends the
// load with its own message and leaves this pointer null, so nothing half-built becomes visible.
// Get reads the pointer without taking the lock, so Init has to finish before other threads use
// it.
const Resources* g_resources = nullptr;

util::Result<PublicKey> loadKey(const FileSet& files, std::string_view name, std::string_view read_msg,
                                std::string_view parse_msg) {
  auto data = files.ReadFile(name);
  if (!data) return util::Errorf("{}: {}", read_msg, data.Err());
  auto key = ParsePkcs1PublicKey(*data);
  if (!key) return util::Errorf("{}: {}", parse_msg, key.Err());
  return key;
}

util::Result<std::shared_ptr<const LazyRootPool>> loadRoots(const FileSet& files) {
  constexpr std::string_view kMsg = "无法读取 Root CA 资源";
  auto entries = files.ReadDir("certs");
  if (!entries) return util::Errorf("{}: {}", kMsg, entries.Err());
  std::vector<std::string_view> pems;
  for (const auto& e : *entries) {
    auto pem = files.ReadFile("certs/" + e.name);
    if (!pem) return util::Errorf("{}: {}", kMsg, pem.Err());
    pems.push_back(*pem);
  }
  return std::make_shared<const LazyRootPool>(std::move(pems));
}

}  // namespace

const std::shared_ptr<const RootPool>& LazyRootPool::Get() const {
  std::call_once(parsed_, [this] {
    auto pool = std::make_shared<RootPool>();
    for (std::string_view pem : pems_) pool->AppendCertsFromPem(pem);
    pool_ = std::move(pool);
  });
  return pool_;
}

RootPool::RootPool() : store_(X509_STORE_new(), X509_STORE_free) {}

void RootPool::Add(X509* cert) {
  // The extra reference belongs to the certs_ entry, whose deleter releases it; the caller's own
  // reference stays with the caller.
  X509_up_ref(cert);
  certs_.emplace_back(cert, X509_free);
  X509_STORE_add_cert(store_.get(), cert);
}

void RootPool::AppendCertsFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read hands over three allocated buffers, which are freed at the end of the
    // round whether or not the block was used.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && *header == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy; data must keep the start
      // address for OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        Add(cert);
        // Add took its own reference, so the one from d2i_X509 is dropped here.
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the input is reported as an error on OpenSSL's queue.
  ERR_clear_error();
}

util::Result<PublicKey> ParsePkcs1PublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long body = 0;
  int tag = 0;
  int cls = 0;
  // The outer SEQUENCE must span the whole input: a key followed by anything
  // else is not the file that was built in.
  const int info = ASN1_get_object(&p, &body, &tag, &cls, static_cast<long>(der.size()));
  // Bit 0x80 of the result signals a header that could not be parsed.
  if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
    ERR_clear_error();
    return util::Error::New("malformed PKCS #1 public key");
  }
  // ASN1_get_object left p at the first content byte, so the sum is header length plus body
  // length. A 4-byte header announcing 266 bytes gives 270, which must equal the input size.
  const auto tlv = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der.data()) + body);
  if (tlv != der.size()) return util::Error::New("trailing data after PKCS #1 public key");
  // Back to the start, since the decoder needs the SEQUENCE header as well.
  p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (key == nullptr) return util::Error::New("malformed PKCS #1 public key");
  return PublicKey(key, EVP_PKEY_free);
}

util::Result<Resources> LoadResources(const FileSet& files) {
  Resources r;
  auto orvex = loadKey(files, "orvex_sign.bin", "无法读取签名公钥", "无法解析签名公钥");
  if (!orvex) return orvex.Err();
  r.orvex_sign_key = *orvex;
  auto update = loadKey(files, "update_task_sign.bin", "无法读取更新任务签名公钥", "无法解析更新任务签名公钥");
  if (!update) return update.Err();
  r.update_task_sign_key = *update;
  auto webui = files.Sub("webui");
  if (!webui) return util::Errorf("无法读取 Web UI 资源: {}", webui.Err());
  r.webui = *webui;
  auto roots = loadRoots(files);
  if (!roots) return roots.Err();
  r.root_pool = *roots;
  return r;
}

util::Error Init() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // A repeated call after success changes nothing, while one after a failure tries again.
  if (g_resources != nullptr) return {};
  auto r = LoadResources(FileSet::Embedded());
  if (!r) return r.Err();
  // Published once and never freed: every part of the process reads it until exit.
  g_resources = new Resources(std::move(r).Value());
  return {};
}

const Resources& Get() {
  if (g_resources == nullptr) std::abort();
  return *g_resources;
}

}  // namespace tunlab::embed
