// The challenge a remote controller must answer before the remote-management
// link lets it make control calls: a nonce signed with the remote-management
// key, or a time-based one-time code from the user's authenticator app.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/crypto.h"
#include "util/error.h"

namespace tunlab::rpc::auth {

// A fresh challenge for the controller, and what the caller keeps to verify
// the answer. The state may be empty; it is present once Generate succeeded.
struct Challenge {
  util::Bytes challenge;
  util::Bytes state;
};

class RemoteAuthenticator {
 public:
  virtual ~RemoteAuthenticator() = default;
  virtual util::Result<Challenge> Generate() = 0;
  // No error when `response` answers the challenge that produced `state`.
  virtual util::Error Verify(std::string_view response, const util::Bytes& state) const = 0;
};

// Proves knowledge of the 32-byte remote-management key: the answer is
// HMAC-SHA-256 of 24 random bytes under that key.
class NonceAuthenticator final : public RemoteAuthenticator {
 public:
  explicit NonceAuthenticator(util::Bytes key) : key_(std::move(key)) {}
  util::Result<Challenge> Generate() override;
  util::Error Verify(std::string_view response, const util::Bytes& state) const override;

 private:
  util::Bytes key_;
};

enum class TotpHash { kSha1, kMd5, kSha256, kSha512 };

struct TotpOptions {
  std::string secret;  // Base32 text
  std::uint32_t period = 30;
  std::uint32_t skew = 1;  // steps accepted on each side of the current one
  std::uint32_t digits = 6;
  TotpHash hash = TotpHash::kSha1;
};

// The options an authenticator-app setting describes: a bare Base32 secret,
// or an "otpauth" URI with "secret", "digits", "skew" and "algorithm".
util::Result<TotpOptions> ParseTotpConf(std::string_view conf);

// The code of one time step (RFC 4226 truncation over RFC 6238 steps); -1
// when the secret is not valid padded Base32 or the hash is too short for
// the step's offset, which matches no response.
std::int64_t TotpCode(const TotpOptions& options, std::uint64_t step);

class TotpAuthenticator final : public RemoteAuthenticator {
 public:
  // Seconds since the Unix epoch; the system clock unless a test sets it.
  using Clock = std::function<std::int64_t()>;

  explicit TotpAuthenticator(TotpOptions options, Clock now = nullptr);
  util::Result<Challenge> Generate() override;
  util::Error Verify(std::string_view response, const util::Bytes& state) const override;

 private:
  TotpOptions o_;
  Clock now_;
};

// The authenticator `mode` names ("nonce" or "totp"); `conf` configures TOTP.
util::Result<std::unique_ptr<RemoteAuthenticator>> NewAuthenticator(const util::Bytes& key, std::string_view mode,
                                                                    std::string_view conf);

}  // namespace tunlab::rpc::auth
