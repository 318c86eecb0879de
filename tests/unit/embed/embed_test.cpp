#include <gtest/gtest.h>
#include <sstream>

#include "embed/blocked_keys.h"
#include "embed/file_set.h"
#include "embed/resources.h"
#include "embed/signature.h"
#include "testing/signing.h"
#include "testing/tls.h"
#include "util/crypto.h"

namespace tunlab::embed {
namespace {

using Files = std::map<std::string, std::string_view, std::less<>>;

using testing::ReadFixture;

TEST(FileSet, DirectoriesAndSubtrees) {
  FileSet fs(Files{{"a.txt", "A"}, {"a/x", "X"}, {"a/b/y", "Y"}, {"c", "C"}});
  auto root = fs.ReadDir(".");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 3u);
  EXPECT_EQ((*root)[0].name, "a");
  EXPECT_TRUE((*root)[0].is_dir);
  EXPECT_EQ((*root)[1].name, "a.txt");

  auto sub = fs.Sub("a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->ReadFile("b/y"), "Y");
  EXPECT_FALSE(sub->ReadFile("a.txt"));
  auto empty = fs.Sub("missing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());

  EXPECT_EQ(fs.ReadDir("nope").Err().Text(), "open nope: file does not exist");
  EXPECT_EQ(fs.ReadFile("a/nope").Err().Text(), "open a/nope: file does not exist");
  for (const char* bad : {"", "/a", "a/", "a/../c", "./a", "a//x"}) {
    EXPECT_FALSE(fs.ReadFile(bad)) << bad;
    EXPECT_FALSE(fs.Sub(bad)) << bad;
  }
}

TEST(FileSet, EmbeddedSetCarriesRootsKeysAndWebUiTree) {
  const FileSet& fs = FileSet::Embedded();
  auto certs = fs.ReadDir("certs");
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 120u);
  EXPECT_TRUE(fs.ReadFile("certs/ISRG_Root_X1.crt"));
  EXPECT_EQ(*fs.ReadFile("orvex_sign.bin"), ReadFixture("tests/fixtures/keys/orvex_sign.bin"));
  EXPECT_EQ(fs.ReadFile("orvex_sign.bin")->size(), 526u);
  EXPECT_EQ(fs.ReadFile("update_task_sign.bin")->size(), 398u);
}

TEST(Resources, InitLoadsEveryRoot) {
  ASSERT_FALSE(Init());
  EXPECT_EQ(EmbeddedRootPool()->Certs().size(), 120u);
  EXPECT_EQ(EVP_PKEY_get_bits(OrvexSignKey().get()), 4096);
  EXPECT_EQ(EVP_PKEY_get_bits(UpdateTaskSignKey().get()), 3072);
}

TEST(Resources, StartupFailuresNameTheResource) {
  const std::string orvex = ReadFixture("tests/fixtures/keys/orvex_sign.bin");
  const std::string update = ReadFixture("tests/fixtures/keys/update_task_sign.bin");
  const std::string orvex_trailing = orvex + "x";
  const std::string cert = testing::CertPem(testing::NewCert("Root", testing::NewKey(), nullptr, nullptr, true).get());
  struct Case {
    Files files;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{{"update_task_sign.bin", update}, {"certs/a.crt", cert}}, "无法读取签名公钥: open orvex_sign.bin"},
      {{{"orvex_sign.bin", "junk"}, {"update_task_sign.bin", update}}, "无法解析签名公钥: "},
      {{{"orvex_sign.bin", orvex}}, "无法读取更新任务签名公钥: "},
      {{{"orvex_sign.bin", orvex}, {"update_task_sign.bin", orvex_trailing}},
       "无法解析更新任务签名公钥: trailing data"},
      {{{"orvex_sign.bin", orvex}, {"update_task_sign.bin", update}}, "无法读取 Root CA 资源: open certs"},
  };
  for (const auto& c : cases) {
    auto r = LoadResources(FileSet(c.files));
    ASSERT_FALSE(r) << c.want_prefix;
    EXPECT_TRUE(r.Err().Text().starts_with(c.want_prefix)) << r.Err().Text();
  }
}

TEST(Resources, RootFilesWithoutCertificatesAddNothing) {
  const std::string orvex = ReadFixture("tests/fixtures/keys/orvex_sign.bin");
  const std::string update = ReadFixture("tests/fixtures/keys/update_task_sign.bin");
  auto key = testing::NewKey();
  const std::string two = testing::CertPem(testing::NewCert("R1", key, nullptr, nullptr, true).get()) +
                          testing::KeyPem(key.get()) +
                          testing::CertPem(testing::NewCert("R2", key, nullptr, nullptr, true).get());
  auto r = LoadResources(FileSet(Files{{"orvex_sign.bin", orvex},
                                       {"update_task_sign.bin", update},
                                       {"certs/empty.crt", "not a certificate"},
                                       {"certs/two.crt", two},
                                       {"webui/index.html", "<html>"}}));
  ASSERT_TRUE(r) << r.Err().Text();
  EXPECT_EQ(r->root_pool->Get()->Certs().size(), 2u);
  EXPECT_EQ(*r->webui.ReadFile("index.html"), "<html>");
}

util::Bytes signWithFixture(const std::string& data) { return testing::SignSha256(testing::kOrvexSignKey, data); }

TEST(VerifyOrvex, AcceptsSignedDataAndRejectsAnyChange) {
  ASSERT_FALSE(Init());
  const std::string data(200000, 'q');
  const util::Bytes sig = signWithFixture(data);
  std::istringstream good(data);
  EXPECT_FALSE(VerifyOrvex(good, sig));

  std::string changed = data;
  changed[123456] = 'r';
  std::istringstream bad(changed);
  EXPECT_EQ(VerifyOrvex(bad, sig).Text(), "rsa: verification error");

  util::Bytes bad_sig = sig;
  bad_sig[0] ^= 1;
  std::istringstream again(data);
  EXPECT_TRUE(VerifyOrvex(again, bad_sig));
}

TEST(VerifyOrvex, ReportsReadErrors) {
  ASSERT_FALSE(Init());
  std::istringstream in("data");
  in.setstate(std::ios::badbit);
  EXPECT_EQ(VerifyOrvex(in, signWithFixture("data")).Text(), "read error");
}

TEST(BlockedKeys, FirstCleanVerifiedChainIsAccepted) {
  auto root_key = testing::NewKey();
  auto mid_key = testing::NewKey();
  auto leaf_key = testing::NewKey();
  auto root = testing::NewCert("Root", root_key, nullptr, nullptr, true);
  auto mid = testing::NewCert("Mid", mid_key, root.get(), root_key.get(), true);
  auto leaf = testing::NewCert("leaf", leaf_key, mid.get(), mid_key.get(), false);
  auto direct = testing::NewCert("leaf", leaf_key, root.get(), root_key.get(), false);

  const std::string mid_hex = util::HexEncode([&] {
    auto d = PublicKeyDigest(mid.get());
    return util::Bytes(d.begin(), d.end());
  }());
  const std::string_view list[] = {"00", mid_hex};
  BlockedKeys blocked(list);

  auto via_mid = testing::Chain({leaf, mid, root});
  auto clean = testing::Chain({direct, root});
  auto empty = testing::Chain({});

  STACK_OF(X509) * only_blocked[] = {empty.get(), via_mid.get()};
  EXPECT_EQ(blocked.CheckVerifiedChains(only_blocked).Text(), kBlockedChainMessage);
  STACK_OF(X509) * second_clean[] = {via_mid.get(), clean.get()};
  EXPECT_FALSE(blocked.CheckVerifiedChains(second_clean));
  // The built-in list does not name test keys.
  STACK_OF(X509) * just_mid[] = {via_mid.get()};
  EXPECT_FALSE(BlockedKeys().CheckVerifiedChains(just_mid));
}

}  // namespace
}  // namespace tunlab::embed
