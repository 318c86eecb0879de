// DNS answers from the network: wire-format responses (the query id is
// taken from the input, so the decoder gets past the id check) and
// DNS-over-HTTPS JSON. Every address handed on must be dotted IPv4 text.
#include <arpa/inet.h>

#include "fuzz_glue.h"
#include "net/dns/doh_json.h"
#include "net/dns/raw.h"

namespace {

void checkAddresses(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    in_addr parsed;
    FUZZ_CHECK(inet_pton(AF_INET, a.c_str(), &parsed) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunlab::net::dns;
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  if (auto wire = DecodeAnswer(data, size, id); wire.Ok()) checkAddresses(*wire);
  if (auto json = DecodeDohJson(tunlab::fuzz::Text(data, size)); json.Ok()) checkAddresses(*json);
  return 0;
}
