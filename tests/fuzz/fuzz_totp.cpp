// The remote link's TOTP settings and answers: an authenticator-app setting
// (bare secret or otpauth URI) and a controller's response, split at the
// first line break. Parsing and verifying must finish quickly for any pair,
// and the code of the current step is always accepted.
#include "fuzz_glue.h"
#include "rpc/auth/authenticator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunlab::rpc::auth;
  const std::string_view in = tunlab::fuzz::Text(data, size);
  const std::size_t cut = std::min(in.find('\n'), in.size());
  auto options = ParseTotpConf(in.substr(0, cut));
  if (!options.Ok()) return 0;
  FUZZ_CHECK(!options->secret.empty());

  constexpr std::int64_t kNow = 1700000000;
  TotpAuthenticator totp(*options, [] { return kNow; });
  (void)totp.Verify(in.substr(std::min(cut + 1, in.size())), {});

  const std::int64_t code = TotpCode(*options, static_cast<std::uint64_t>(kNow) / options->period);
  if (code < 0 || options->digits == 0 || options->digits > 9) return 0;
  std::string answer = std::to_string(code);
  answer.insert(0, options->digits - std::min<std::size_t>(answer.size(), options->digits), '0');
  if (answer.size() == options->digits) FUZZ_CHECK(!totp.Verify(answer, {}));
  return 0;
}
