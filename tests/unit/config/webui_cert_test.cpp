#include "config/webui_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "config/config.h"
#include "testing/temp_dir_fixture.h"

namespace tunlab::config {
namespace {

using testing::TempDirTest;

class WebUiCertTest : public TempDirTest {
 protected:
  std::shared_ptr<Config> loadWith(const std::string& json) {
    Write("config.json", json);
    auto c = LoadConfig("config.json", false);
    EXPECT_TRUE(c.Ok());
    return *c;
  }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::unique_ptr<EVP_PKEY, PkeyFree> readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

std::string commonName(const X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST_F(WebUiCertTest, PublicHostGetsSelfSignedCertificate) {
  auto c = loadWith(R"({"webui_host": "0.0.0.0"})");
  EXPECT_EQ(c->WebUiCert, "webui.crt");
  EXPECT_EQ(c->WebUiCertKey, "webui.key");
  EXPECT_EQ(Mode("webui.crt"), 0600u);
  EXPECT_EQ(Mode("webui.key"), 0600u);
  EXPECT_THAT(Read("config.json"), ::testing::HasSubstr("\"webui_cert\": \"webui.crt\",\n"));

  const std::string key_pem = Read("webui.key");
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(Read("webui.crt").starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto cert = readCert(Read("webui.crt"));
  auto key = readKey(key_pem);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(key);

  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), kWebUiCertCommonName);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
  EXPECT_LE(serial, 4294967294u);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  int from_now_days = 0;
  ASSERT_EQ(ASN1_TIME_diff(&from_now_days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_EQ(from_now_days, 0);
  EXPECT_LE(std::abs(secs), 60);
}

TEST_F(WebUiCertTest, NoCertificateWhenNotNeeded) {
  struct Case {
    const char* json;
    const char* cert;
    const char* key;
  };
  for (const Case& tc : {
           Case{R"({"webui_host": "localhost"})", "", ""},
           Case{R"({"webui_host": "this-breaks-webui-i-dont-care:0.0.0.0"})", "", ""},
           Case{R"({"webui_host": "0.0.0.0", "webui_cert": "my.crt"})", "my.crt", ""},
           Case{R"({"webui_host": "0.0.0.0", "webui_cert_key": "my.key"})", "", "my.key"},
       }) {
    auto c = loadWith(tc.json);
    EXPECT_EQ(c->WebUiCert, tc.cert) << tc.json;
    EXPECT_EQ(c->WebUiCertKey, tc.key) << tc.json;
    EXPECT_FALSE(Exists("webui.crt")) << tc.json;
    EXPECT_FALSE(Exists("webui.key")) << tc.json;
  }
}

TEST_F(WebUiCertTest, FailedGenerationStillSetsThePaths) {
  std::filesystem::create_directory("webui.crt");
  auto c = loadWith(R"({"webui_host": "192.0.2.1"})");
  EXPECT_EQ(c->WebUiCert, "webui.crt");
  EXPECT_EQ(c->WebUiCertKey, "webui.key");
  EXPECT_TRUE(std::filesystem::is_directory("webui.crt"));
  EXPECT_TRUE(GenerateWebUiCert("webui.crt", "webui.key"));
}

}  // namespace
}  // namespace tunlab::config
