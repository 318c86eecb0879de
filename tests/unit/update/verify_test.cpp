// A task's MD5 text and the signature check of its downloaded file.
#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace tunlab::update {
namespace {

TEST(ParseMD5, LengthAndHexDigits) {
  UpdateTask t;
  // 32 digits in mixed case: the pairs 00, FF, 10, aa become bytes 0 to 3, and the zeros fill the
  // other twelve.
  t.Md5 = "00FF10aa" + std::string(24, '0');
  auto md5 = t.ParseMD5();
  ASSERT_TRUE(md5) << md5.Err().Text();
  EXPECT_EQ(md5->size(), 16u);
  EXPECT_EQ((*md5)[1], 0xff);
  EXPECT_EQ((*md5)[3], 0xaa);

  // One digit short, one too many, and none.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string()}) {
    t.Md5 = bad;
    EXPECT_EQ(t.ParseMD5().Err().Text(), "MD5 必须为 32 位十六进制字符串") << bad;
  }
  // The length is right, so the text passes the first check and fails on its last digit.
  t.Md5 = std::string(31, 'a') + "g";
  EXPECT_TRUE(t.ParseMD5().Err().Text().starts_with("无效的 MD5: ")) << t.ParseMD5().Err().Text();
}

class VerifyTest : public UpdateTest {};

TEST_F(VerifyTest, SignatureCoversTheFileOrItsDecompressedContent) {
  const std::string content = "new frpc build\n";
  const std::string gz = Gzip(content);
  struct Case {
    const char* what;
    std::string type, file, signed_over;
    std::string want;  // error text, empty for success
  };
  const std::vector<Case> cases = {
      {"plain file", "bin", content, content, ""},
      {"archive", "zip", gz, gz, ""},
      {"other content", "bin", content, "old frpc build\n", "rsa: verification error"},
      {"gzip, over the content", "bin-gzip", gz, content, ""},
      {"any -gzip type", "x-gzip", gz, content, ""},
      {"gzip, over the compressed file", "bin-gzip", gz, gz, "rsa: verification error"},
      {"gzip type, plain file", "bin-gzip", content, content, "gzip: invalid header"},
      // A read that fails half-way is reported, not the mismatch it causes.
      {"truncated gzip", "bin-gzip", gz.substr(0, gz.size() - 6), content, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    UpdateTask t = offer(c.type, c.file, "", c.signed_over);
    EXPECT_EQ(t.Verify().Text(), c.want) << c.what;
    EXPECT_EQ(util::Base64Encode(t.sig), t.Signature) << c.what;
  }
}

TEST_F(VerifyTest, TaskErrorsComeBackUnwrapped) {
  UpdateTask t = offer("bin", "data");
  UpdateTask bad_sig = t;
  bad_sig.Signature = "@@@@";
  EXPECT_EQ(bad_sig.Verify().Text(), "illegal base64 data at input byte 0");

  UpdateTask missing = t;
  missing.Md5 = std::string(32, 'f');
  EXPECT_EQ(missing.Verify().Text(), "open Update/ffffffffffffffffffffffffffffffff: no such file or directory");

  UpdateTask short_md5 = t;
  short_md5.Md5.pop_back();
  EXPECT_EQ(short_md5.Verify().Text(), "MD5 必须为 32 位十六进制字符串");

  // A page to open: there is no file to check.
  UpdateTask page;
  page.Type = "url-open";
  page.Md5 = "x";
  EXPECT_FALSE(page.Verify());
}

}  // namespace
}  // namespace tunlab::update
