/*
 * Checks key derivation, HMAC and the text encodings against fixed vectors, and the random UUIDs
 * against their format. The decoders must refuse malformed input rather than repair it.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <regex>

namespace tunlab::util {
namespace {

TEST(Crypto, RemoteKeyDerivationMatchesKnownVectors) {
  // Vectors computed independently with PBKDF2-HMAC-SHA-256, 10000 rounds,
  // the build's default salt.
  EXPECT_EQ(Base64Encode(DeriveRemoteMgmtKey("12345678")), "cTnxB8UiuPvO19nBdxWVJCYTRF6aAqcZY3gAhYvYhe8=");
  EXPECT_EQ(Base64Encode(DeriveRemoteMgmtKey("")), "4CU61sF9BkF4rP3SES2UYlmoEenTHDFL2HJHYG5+p5I=");
  // A password outside ASCII pins the result to the UTF-8 bytes of this source file.
  EXPECT_EQ(Base64Encode(DeriveRemoteMgmtKey("пароль-密钥")), "Af8p/gFCjO9md4ws0WagXcRZmc24B0nt2OzeA0ZLO9I=");
}

TEST(Crypto, Hmac256) {
  EXPECT_EQ(HexEncode(Hmac256("The quick brown fox jumps over the lazy dog", "key")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Crypto, Base64RoundTripAndStrictDecoding) {
  // Lengths 0 to 6 meet each padding case: "f" needs two signs, "fo" one and "foo" none.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = Base64Decode(Base64Encode(ToBytes(s)));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(ToString(*back), s);
  }
  EXPECT_EQ(Base64Encode(ToBytes("foob")), "Zm9vYg==");
  // In turn: padding too short, a character outside the alphabet, padding inside a group, data
  // after padding, and padding too long.
  for (const char* bad : {"Zm9vYg=", "Zm9v*g==", "Zm=vYg==", "Zg==Zg==", "Zm9vYg==="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Crypto, HexAndUuid) {
  EXPECT_EQ(HexEncode({0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits cannot form whole bytes.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // The third group must start with version 4 and the fourth with a variant digit from 8 to b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewUuidV4();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, NewUuidV4());
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace tunlab::util
