/*
 * Issues random challenges whose expected answer is computed at the same moment, so checking a
 * reply is a comparison with the state the caller kept, and picks the authenticator a mode name
 * asks for.
 */
#include "rpc/auth/authenticator.h"

namespace tunlab::rpc::auth {

namespace {

constexpr std::size_t kNonceSize = 24;

}  // namespace

util::Result<Challenge> NonceAuthenticator::Generate() {
  Challenge c;
  c.challenge = util::RandomBytes(kNonceSize);
  // The state is the answer itself, so Verify needs neither the key nor the challenge again.
  c.state = util::Hmac256(util::ToString(c.challenge), util::ToString(key_));
  return c;
}

util::Error NonceAuthenticator::Verify(std::string_view response, const util::Bytes& state) const {
  // Sizes are compared first, so the constant-time comparison only sees inputs of equal length.
  if (response.size() != state.size() || !util::ConstantTimeEqual(response, util::ToString(state))) {
    return util::Error::New("invalid response");
  }
  return {};
}

util::Result<std::unique_ptr<RemoteAuthenticator>> NewAuthenticator(const util::Bytes& key, std::string_view mode,
                                                                    std::string_view conf) {
  if (mode == "nonce") return std::unique_ptr<RemoteAuthenticator>(std::make_unique<NonceAuthenticator>(key));
  if (mode == "totp") {
    util::Result<TotpOptions> options = ParseTotpConf(conf);
    if (!options) return options.Err();
    return std::unique_ptr<RemoteAuthenticator>(std::make_unique<TotpAuthenticator>(std::move(*options)));
  }
  return util::Error::New("unknown authenticator mode " + std::string(mode));
}

}  // namespace tunlab::rpc::auth
