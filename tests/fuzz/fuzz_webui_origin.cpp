// The Web UI's Origin header parser: any text gives a host or a complaint,
// and a host never carries the parts around it (path, query, fragment,
// user information).
#include "fuzz_glue.h"
#include "rpc/webui_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto host = tunlab::rpc::OriginHost(tunlab::fuzz::Text(data, size));
  if (!host.Ok()) return 0;
  FUZZ_CHECK(host->find_first_of("/?#@") == std::string::npos);
  return 0;
}
