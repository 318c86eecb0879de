// The API's answer decoders: one body through every shape the operations
// decode (a message, a list, an id-keyed map, the deletion result, the
// update tasks). A message that decodes must come back equal after being
// written in the JSON mapping and decoded again.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "api/request.h"
#include "fuzz_glue.h"
#include "grpc_service.pb.h"
#include "update/task.h"

namespace {

using namespace tunlab;

template <class M>
void checkRoundTrip(const M& decoded) {
  std::string json;
  FUZZ_CHECK(google::protobuf::util::MessageToJsonString(decoded, &json).ok());
  M again;
  FUZZ_CHECK(!api::detail::DecodeJson(json, again));
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(decoded, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);

  ::User user;
  if (!api::detail::DecodeJson(body, user)) checkRoundTrip(user);
  std::vector<::Tunnel> tunnels;
  if (!api::detail::DecodeJson(body, tunnels)) {
    for (const auto& t : tunnels) checkRoundTrip(t);
  }
  google::protobuf::Map<std::int32_t, ::Node> nodes;
  nodes[1].set_name("kept unless listed");
  (void)api::detail::DecodeJson(body, nodes);
  google::protobuf::RepeatedPtrField<::Notification> notes;
  (void)api::detail::DecodeJson(body, notes);
  api::DeleteTunnelResp deleted;
  (void)api::detail::DecodeJson(body, deleted);
  (void)update::DecodeTasks(body);
  return 0;
}
