// TOTP as authenticator apps do it: RFC 6238 time steps, RFC 4226 codes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "rpc/auth/authenticator.h"
#include "util/strings.h"

namespace tunlab::rpc::auth {

namespace {

constexpr std::string_view kBareSecretUri = "otpauth://totp/auto?secret=";
// The most steps Verify tries on each side of the current one: a day of
// 30-second steps.
constexpr std::uint64_t kMaxSkewSteps = 2880;

// Query-string unescaping: "+" is a space, "%XX" a byte; nothing for a bad
// escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = util::HexDigitValue(s[i + 1]), lo = util::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// The first value of each query parameter of a URI. A text with control
// characters is no URI and has none; a pair with a bad escape or a ";" is
// left out, as URL parsers do.
std::vector<std::pair<std::string, std::string>> queryOf(std::string_view uri) {
  std::vector<std::pair<std::string, std::string>> params;
  if (std::any_of(uri.begin(), uri.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return params;
  }
  const std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = queryUnescape(pair.substr(0, eq));
    const std::optional<std::string> value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (key && value) params.emplace_back(*key, *value);
  }
  return params;
}

std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// An unsigned decimal number below 2^32.
std::optional<std::uint32_t> parseUint32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Standard Base32 (RFC 4648) with the padding required; line breaks are
// skipped.
std::optional<util::Bytes> base32Decode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 8 != 0) return std::nullopt;
  const std::size_t pad = s.size() - std::min(s.size(), s.find_last_not_of('=') + 1);
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  util::Bytes out;
  std::uint64_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    bits = bits << 5 | static_cast<std::uint64_t>(v);
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

const EVP_MD* digest(TotpHash hash) {
  switch (hash) {
    case TotpHash::kMd5:
      return EVP_md5();
    case TotpHash::kSha256:
      return EVP_sha256();
    case TotpHash::kSha512:
      return EVP_sha512();
    case TotpHash::kSha1:
      break;
  }
  return EVP_sha1();
}

// A response of exactly `digits` bytes that reads as a decimal number, with
// an optional sign, and is not negative.
std::optional<std::int64_t> parseCode(std::string_view response, std::uint32_t digits) {
  if (response.size() != digits || response.empty()) return std::nullopt;
  bool negative = false;
  std::string_view number = response;
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The key of a secret: trimmed, in upper case, decoded as padded Base32.
std::optional<util::Bytes> secretKey(std::string_view secret) {
  std::string text(util::Trim(secret));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return base32Decode(text);
}

// The code of `step` under `key`; -1 when the hash is too short for the
// step's offset.
std::int64_t codeOf(const util::Bytes& key, const TotpOptions& options, std::uint64_t step) {
  std::array<std::uint8_t, 8> counter;
  for (int i = 7; i >= 0; --i, step >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  if (!HMAC(digest(options.hash), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(),
            &len)) {
    return -1;
  }
  const std::size_t offset = mac[len - 1] & 0x0f;
  if (offset + 4 > len) return -1;  // MD5 is only 16 bytes long
  const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset]) & 0x7f) << 24 |
                              static_cast<std::uint32_t>(mac[offset + 1]) << 16 |
                              static_cast<std::uint32_t>(mac[offset + 2]) << 8 | mac[offset + 3];
  if (options.digits >= 10) return value;
  std::int64_t modulus = 1;
  for (std::uint32_t i = 0; i < options.digits; ++i) modulus *= 10;
  return value % modulus;
}

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

util::Result<TotpOptions> ParseTotpConf(std::string_view conf) {
  const std::string uri = conf.find(':') == std::string_view::npos ? std::string(kBareSecretUri) + std::string(conf)
                                                                   : std::string(conf);
  const auto params = queryOf(uri);
  TotpOptions o;
  o.secret = first(params, "secret").value_or("");
  if (o.secret.empty()) return util::Error::New("TOTP secret not provided");
  if (auto digits = parseUint32(first(params, "digits"))) o.digits = *digits;
  if (auto skew = parseUint32(first(params, "skew"))) o.skew = *skew;
  std::string algorithm = first(params, "algorithm").value_or("");
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (algorithm == "md5") o.hash = TotpHash::kMd5;
  if (algorithm == "sha256") o.hash = TotpHash::kSha256;
  if (algorithm == "sha512") o.hash = TotpHash::kSha512;
  return o;
}

std::int64_t TotpCode(const TotpOptions& options, std::uint64_t step) {
  const std::optional<util::Bytes> key = secretKey(options.secret);
  return key ? codeOf(*key, options, step) : -1;
}

TotpAuthenticator::TotpAuthenticator(TotpOptions options, Clock now)
    : o_(std::move(options)), now_(now ? std::move(now) : Clock(systemNow)) {}

util::Result<Challenge> TotpAuthenticator::Generate() { return Challenge{}; }

// Steps in the order current, +1, -1, +2, -2, ... up to the skew.
util::Error TotpAuthenticator::Verify(std::string_view response, const util::Bytes&) const {
  const std::optional<std::int64_t> code = parseCode(response, o_.digits);
  if (!code) return util::Error::New("bad TOTP code");
  const std::optional<util::Bytes> key = secretKey(o_.secret);
  if (!key) return util::Error::New("bad TOTP code");  // a secret that does not decode matches nothing
  const auto matches = [&](std::uint64_t step) { return codeOf(*key, o_, step) == *code; };
  const std::uint64_t current = static_cast<std::uint64_t>(now_()) / o_.period;
  if (matches(current)) return {};
  // A skew beyond a day each way no longer ties the code to the time, and
  // walking billions of steps would let every wrong answer pin a core.
  const std::uint64_t skew = std::min<std::uint64_t>(o_.skew, kMaxSkewSteps);
  for (std::uint64_t k = 1; k <= skew; ++k) {
    if (matches(current + k) || matches(current - k)) return {};
  }
  return util::Error::New("bad TOTP code");
}

}  // namespace tunlab::rpc::auth
