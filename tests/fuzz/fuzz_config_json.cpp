// config.json: any text decodes without crashing, and whatever a decode
// leaves in the object survives an encode and a second decode unchanged.
#include "config/config.h"
#include "config/config_json.h"
#include "fuzz_glue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunlab;
  config::Config first;
  (void)config::DecodeConfig(fuzz::Text(data, size), first);
  auto text = config::EncodeConfig(first);
  FUZZ_CHECK(text.Ok());

  // The first encode may already have replaced invalid UTF-8; from there on
  // the text must be a fixed point.
  config::Config second;
  FUZZ_CHECK(!config::DecodeConfig(*text, second));
  auto again = config::EncodeConfig(second);
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(*again == *text);
  return 0;
}
