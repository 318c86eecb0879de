#include "rpc/auth/authenticator.h"

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

namespace tunlab::rpc::auth {
namespace {

// The RFC 6238 secrets ("12345678901234567890" repeated to the hash's size).
constexpr const char* kSha1Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 32 bytes make 52 base32 characters, and four '=' bring the length to 56, a multiple of 8.
constexpr const char* kSha256Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
constexpr const char* kSha512Secret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA=";

TotpAuthenticator at(TotpOptions o, std::int64_t now) {
  return TotpAuthenticator(std::move(o), [now] { return now; });
}

std::string code(const TotpOptions& o, std::uint64_t step) {
  std::string code = std::to_string(TotpCode(o, step));
  return std::string(o.digits - std::min<std::size_t>(o.digits, code.size()), '0') + code;
}

TEST(Totp, Rfc6238Vectors) {
  struct Case {
    TotpHash hash;
    const char* secret;
    std::int64_t time;
    const char* code;
  };
  const std::vector<Case> cases = {
      {TotpHash::kSha1, kSha1Secret, 59, "94287082"},
      {TotpHash::kSha256, kSha256Secret, 59, "46119246"},
      {TotpHash::kSha512, kSha512Secret, 59, "90693936"},
      {TotpHash::kSha1, kSha1Secret, 1111111109, "07081804"},
      {TotpHash::kSha256, kSha256Secret, 1234567890, "91819424"},
      {TotpHash::kSha512, kSha512Secret, 2000000000, "38618901"},
      {TotpHash::kSha1, kSha1Secret, 20000000000, "65353130"},
  };
  for (const Case& c : cases) {
    TotpOptions o{.secret = c.secret, .skew = 0, .digits = 8, .hash = c.hash};
    EXPECT_EQ(code(o, static_cast<std::uint64_t>(c.time / 30)), c.code) << c.time;
    EXPECT_FALSE(at(o, c.time).Verify(c.code, {})) << c.time;
  }
}

// HMAC-MD5 has 16 bytes: a step whose offset is 13 to 15 matches nothing.
TEST(Totp, Md5AndShortResults) {
  const TotpOptions o{.secret = kSha1Secret, .skew = 0, .hash = TotpHash::kMd5};
  EXPECT_EQ(code(o, 1), "532013");
  EXPECT_EQ(TotpCode(o, 0), -1);  // offset 15
  EXPECT_EQ(TotpCode(o, 4), -1);  // offset 13
  EXPECT_FALSE(at(o, 30).Verify("532013", {}));
  // A code below 100000 counts with its leading zero only.
  EXPECT_EQ(code(o, 8), "041625");
  EXPECT_FALSE(at(o, 8 * 30).Verify("041625", {}));
  EXPECT_EQ(at(o, 8 * 30).Verify("41625", {}).Text(), "bad TOTP code");
}

TEST(Totp, SkewAcceptsNeighbouringStepsOnly) {
  auto made = ParseTotpConf("GEZDGNBVGY3TQOJQ");  // a bare 16-character secret
  ASSERT_TRUE(made);
  EXPECT_EQ(made->digits, 6u);
  EXPECT_EQ(made->skew, 1u);
  EXPECT_EQ(made->period, 30u);
  EXPECT_EQ(made->hash, TotpHash::kSha1);
  const std::int64_t now = 1700000000;
  const std::uint64_t step = now / 30;
  const TotpAuthenticator a = at(*made, now);
  for (std::uint64_t s : {step - 1, step, step + 1}) EXPECT_FALSE(a.Verify(code(*made, s), {})) << s - step;
  for (std::uint64_t s : {step - 2, step + 2}) EXPECT_TRUE(a.Verify(code(*made, s), {})) << s - step;

  auto strict = ParseTotpConf("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&skew=0");
  ASSERT_TRUE(strict);
  const TotpAuthenticator b = at(*strict, now);
  EXPECT_FALSE(b.Verify(code(*strict, step), {}));
  EXPECT_EQ(b.Verify(code(*strict, step + 1), {}).Text(), "bad TOTP code");
}

// A huge configured skew is honoured up to a day of steps each way: a wrong
// answer then costs a bounded number of codes, not billions.
TEST(Totp, HugeSkewIsBoundedToADayEachWay) {
  auto made = ParseTotpConf("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&skew=4000000000");
  ASSERT_TRUE(made);
  const std::int64_t now = 1700000000;
  const std::uint64_t step = now / 30;
  const TotpAuthenticator a = at(*made, now);
  EXPECT_FALSE(a.Verify(code(*made, step - 2880), {}));
  EXPECT_FALSE(a.Verify(code(*made, step + 2880), {}));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Verify(code(*made, step + 2881), {}).Text(), "bad TOTP code");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(Totp, ConfigurationParsing) {
  auto o = ParseTotpConf("otpauth://totp/Issuer:me?secret=" + std::string(kSha256Secret) +
                         "&digits=8&algorithm=SHA256&period=60&issuer=Issuer");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->digits, 8u);
  EXPECT_EQ(o->hash, TotpHash::kSha256);
  EXPECT_EQ(o->period, 30u);  // never configurable
  const TotpAuthenticator a = at(*o, 59);
  EXPECT_FALSE(a.Verify("46119246", {}));
  EXPECT_EQ(a.Verify("461192", {}).Text(), "bad TOTP code");  // 6 characters for 8 digits

  struct Case {
    std::string conf;
    std::uint32_t digits, skew;
    TotpHash hash;
  };
  const std::vector<Case> cases = {
      {"otpauth://totp/x?secret=A&algorithm=sha1", 6, 1, TotpHash::kSha1},
      {"otpauth://totp/x?secret=A&algorithm=md5&digits=7&skew=3", 7, 3, TotpHash::kMd5},
      {"otpauth://totp/x?secret=A&algorithm=Sha512&digits=x&skew=-1", 6, 1, TotpHash::kSha512},
      {"otpauth://totp/x?secret=A&digits=4294967296&skew=4294967295", 6, 4294967295u, TotpHash::kSha1},
      {"otpauth://totp/x?secret=A&digits=9&digits=5&algorithm=whirlpool", 9, 1, TotpHash::kSha1},
  };
  for (const Case& c : cases) {
    auto got = ParseTotpConf(c.conf);
    ASSERT_TRUE(got) << c.conf;
    EXPECT_EQ(got->secret, "A") << c.conf;
    EXPECT_EQ(got->digits, c.digits) << c.conf;
    EXPECT_EQ(got->skew, c.skew) << c.conf;
    EXPECT_EQ(got->hash, c.hash) << c.conf;
  }
  for (const char* conf : {"", "otpauth://totp/x", "otpauth://totp/x?secret=", "otpauth://totp/x?issuer=a",
                           "otpauth://totp/x?secret=%zz", "otpauth://totp/\x01?secret=A"}) {
    EXPECT_EQ(ParseTotpConf(conf).Err().Text(), "TOTP secret not provided") << conf;
  }
}

TEST(Totp, SecretForms) {
  const TotpOptions upper{.secret = kSha1Secret, .skew = 0, .digits = 8};
  TotpOptions lower = upper;
  lower.secret = "  gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n";
  EXPECT_FALSE(at(lower, 59).Verify("94287082", {}));
  // Not a multiple of 8 characters, and no padding: never verifies.
  const TotpOptions unpadded{.secret = "GEZDGNBVGY3TQOJQGEZA"};
  EXPECT_EQ(TotpCode(unpadded, 1), -1);
  for (const char* bad : {"GEZDGNB1", "GEZDGN==", "GEZ=DGNB"}) {
    EXPECT_EQ(TotpCode(TotpOptions{.secret = bad}, 1), -1) << bad;
  }
  EXPECT_TRUE(TotpAuthenticator(TotpOptions{.secret = kSha1Secret}).Generate());
  for (const char* response : {"12a456", "", "1234567", "-12345"}) {
    EXPECT_EQ(at(TotpOptions{.secret = kSha1Secret}, 59).Verify(response, {}).Text(), "bad TOTP code") << response;
  }
}

TEST(Nonce, ChallengeAndResponse) {
  const util::Bytes key = util::RandomBytes(32);
  NonceAuthenticator a(key);
  auto first = a.Generate();
  auto second = a.Generate();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->challenge.size(), 24u);
  EXPECT_NE(first->challenge, second->challenge);
  // The expected response is the raw HMAC output for the challenge and the shared key, not a hex
  // form of it.
  const std::string answer = util::ToString(util::Hmac256(util::ToString(first->challenge), util::ToString(key)));
  EXPECT_FALSE(a.Verify(answer, first->state));
  // An answer belongs to one challenge: the right response to the first must fail with the state
  // of the second.
  EXPECT_EQ(a.Verify(answer, second->state).Text(), "invalid response");
  // The whole answer has to match. Neither its first 31 bytes nor a copy with a single bit changed
  // may pass.
  EXPECT_EQ(a.Verify(answer.substr(0, 31), first->state).Text(), "invalid response");
  std::string flipped = answer;
  flipped[17] ^= 1;
  EXPECT_EQ(a.Verify(flipped, first->state).Text(), "invalid response");
}

TEST(NewAuthenticator, Modes) {
  const util::Bytes key(32, 7);
  // The nonce mode takes no TOTP settings, so text that is no valid secret must not cause an error
  // here.
  auto nonce = NewAuthenticator(key, "nonce", "ignored");
  ASSERT_TRUE(nonce);
  EXPECT_NE(dynamic_cast<NonceAuthenticator*>(nonce->get()), nullptr);
  auto totp = NewAuthenticator(key, "totp", kSha1Secret);
  ASSERT_TRUE(totp);
  EXPECT_NE(dynamic_cast<TotpAuthenticator*>(totp->get()), nullptr);
  EXPECT_EQ(NewAuthenticator(key, "totp", "").Err().Text(), "TOTP secret not provided");
  // Mode names are case-sensitive, and an empty one is an error; there is no default mode.
  EXPECT_EQ(NewAuthenticator(key, "TOTP", kSha1Secret).Err().Text(), "unknown authenticator mode TOTP");
  EXPECT_EQ(NewAuthenticator(key, "", kSha1Secret).Err().Text(), "unknown authenticator mode ");
}

}  // namespace
}  // namespace tunlab::rpc::auth
