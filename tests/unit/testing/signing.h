// Signatures made with the development keys in tests/fixtures/keys, as the
// service would sign its update answers and files.
#pragma once

#include <string>
#include <string_view>

#include "util/crypto.h"

namespace tunlab::testing {

// A file below the source tree, read whole (empty when missing).
std::string ReadFixture(std::string_view relative_path);

// RSASSA-PKCS1-v1_5 over SHA-256 of `data` with the private key in the PEM
// file `key_fixture` (a path below the source tree).
util::Bytes SignSha256(std::string_view key_fixture, std::string_view data);

inline constexpr std::string_view kOrvexSignKey = "tests/fixtures/keys/orvex_sign.pem";
inline constexpr std::string_view kUpdateTaskSignKey = "tests/fixtures/keys/update_task_sign.pem";

}  // namespace tunlab::testing
