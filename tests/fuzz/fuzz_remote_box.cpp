// The remote link's sealed frames: any bytes from the relay open or fail
// cleanly, and whatever is sealed opens to itself under the same key and
// to nothing under another.
#include <variant>

#include "fuzz_glue.h"
#include "rpc/remote_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunlab;
  static const util::Bytes key(rpc::kRemoteKeySize, 0x5a);
  static const util::Bytes other(rpc::kRemoteKeySize, 0xa5);
  const std::string_view in = fuzz::Text(data, size);

  const auto opened = rpc::OpenRemoteMessage(in, key);
  if (size < rpc::kRemoteNonceSize) {
    FUZZ_CHECK(std::get_if<rpc::OpenFailure>(&opened) &&
               *std::get_if<rpc::OpenFailure>(&opened) == rpc::OpenFailure::kIncomplete);
  }

  const std::string sealed = rpc::SealRemoteMessage(in, key);
  const auto back = rpc::OpenRemoteMessage(sealed, key);
  FUZZ_CHECK(std::holds_alternative<std::string>(back) && std::get<std::string>(back) == in);
  FUZZ_CHECK(std::holds_alternative<rpc::OpenFailure>(rpc::OpenRemoteMessage(sealed, other)));
  return 0;
}
