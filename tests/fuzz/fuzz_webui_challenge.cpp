// The Web UI's answer to its password challenge: any text is judged with one
// of the three outcomes, and an answer is accepted only when it carries the
// proof for the challenge.
#include <algorithm>
#include <cctype>

#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_glue.h"
#include "rpc/webui_session.h"
#include "util/crypto.h"

namespace {

// Fixed, so that the seed corpus can hold the right proof.
constexpr const char* kChallenge = "4f1c2a9e0d7b6e53";
constexpr const char* kPassword = "correct horse";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool carriesProof(std::string_view text) {
  const std::string proof = tunlab::util::HexEncode(tunlab::util::Hmac256(kChallenge, kPassword));
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object()) return false;
  for (const auto& item : answer.items()) {
    if (lower(item.key()) == "token" && item.value().is_string() && lower(item.value().get<std::string>()) == proof) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace websocket = boost::beast::websocket;
  const std::string text(tunlab::fuzz::Text(data, size));
  const std::uint16_t status = tunlab::rpc::CheckAnswer(text, kChallenge, kPassword);
  FUZZ_CHECK(status == 0 || status == websocket::close_code::protocol_error ||
             status == websocket::close_code::policy_error);
  if (status == 0) FUZZ_CHECK(carriesProof(text));
  return 0;
}
