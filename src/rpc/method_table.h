// The control API's methods as one table, built once by the handlers and
// served by every transport (the gRPC socket and the Mux frames), so a method
// cannot behave differently depending on how the call arrived.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "util/done.h"
#include "util/error.h"

namespace tunlab::rpc {

// The caller kinds: how a call came in.
inline constexpr const char* kPeerUnix = "unix";
inline constexpr const char* kPeerTrusted = "trusted";
inline constexpr const char* kPeerRemoteMgmt = "remote-mgmt";

struct CallContext {
  // Network name of the peer address: "unix", "trusted", "remote-mgmt"; empty
  // when the transport knows nothing about the peer.
  std::string peer_network;
  // Closed when the caller has gone away; long handlers may watch it.
  const util::Done* cancelled = nullptr;

  // "pipe", "unix" and "trusted" callers are on this machine or proved the
  // Web UI password.
  bool IsLocal() const {
    return peer_network == "pipe" || peer_network == kPeerUnix || peer_network == kPeerTrusted;
  }
};

// A handler's error may carry a status code other than Unknown, for example
// a method that this build does not offer yet. The codes are gRPC's.
struct StatusCode {
  int code;
};
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeUnimplemented = 12;

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Where a stream handler writes its messages; a failed send ends the stream.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual util::Error Send(const google::protobuf::Message& message) = 0;
};

struct UnaryMethod {
  const google::protobuf::Message* request_prototype = nullptr;
  std::function<util::Result<MessagePtr>(const CallContext&, const google::protobuf::Message&)> handler;
};

struct StreamMethod {
  const google::protobuf::Message* request_prototype = nullptr;
  bool server_streams = true;
  bool client_streams = false;
  // Returns when the stream ends: no error when the server closed it.
  std::function<util::Error(const CallContext&, const google::protobuf::Message&, MessageSink&)> handler;
};

struct MethodTable {
  std::string service_name;
  std::map<std::string, UnaryMethod> unary;
  std::map<std::string, StreamMethod> streams;
};

}  // namespace tunlab::rpc
