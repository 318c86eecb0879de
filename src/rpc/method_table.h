// The control API's method registry: one row per method (name, request type,
// handler, remote-access rule), served unchanged by every transport, so a
// method cannot behave differently depending on how the call arrived. The
// caller check runs here, once, before any handler. Rows belong to the
// table's own service unless they name another (the clients' status service).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "util/broadcast_list.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::rpc {

// The caller kinds: how a call came in.
inline constexpr const char* kPeerUnix = "unix";
inline constexpr const char* kPeerTrusted = "trusted";
inline constexpr const char* kPeerRemoteMgmt = "remote-mgmt";

// The refusal a caller gets for a method its kind may not use.
inline constexpr const char* kErrRemoteDenied = "method not available for remote management";

struct CallContext {
  // Network name of the peer address: "unix", "trusted", "remote-mgmt"; empty
  // when the transport knows nothing about the peer.
  std::string peer_network;
  // Closed when the caller has gone away; long handlers may watch it.
  const util::Done* cancelled = nullptr;

  // "pipe", "unix" and "trusted" callers are on this machine or proved the
  // Web UI password.
  bool IsLocal() const { return peer_network == "pipe" || peer_network == kPeerUnix || peer_network == kPeerTrusted; }
};

// A handler's error may carry a status code other than Unknown, for example
// a method that this build does not offer yet. The codes are gRPC's.
struct StatusCode {
  int code;
};
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeResourceExhausted = 8;
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodeInternal = 13;

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Where a stream handler writes its messages; a failed send ends the stream.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual util::Error Send(const google::protobuf::Message& message) = 0;
};

// Who may call a method when the caller is not local.
enum class RemoteAccess { kAllowed, kDenied, kIfUpdatesAllowed, kIfConfigAllowed };

// The two switches the conditional rules read, taken fresh for every call.
struct RemotePermissions {
  bool allow_update = false;
  bool allow_config = false;
};
using PermissionsFn = std::function<RemotePermissions()>;

using UnaryHandler = std::function<util::Result<MessagePtr>(const CallContext&, const google::protobuf::Message&)>;
// Returns when the stream ends: no error when the server closed it.
using StreamHandler = std::function<util::Error(const CallContext&, const google::protobuf::Message&, MessageSink&)>;

struct Method {
  std::string name;
  const google::protobuf::Message* request_prototype = nullptr;
  RemoteAccess remote = RemoteAccess::kDenied;
  // Exactly one is set; a method with a stream handler streams its answers.
  UnaryHandler unary;
  StreamHandler stream;
  // The service the method belongs to; the table fills in its own when empty.
  std::string service = {};
  // A unary handler that answers from memory: it waits for no network, disk,
  // child process or other call, and takes only locks that nobody holds
  // across such waits. A transport may run it on the thread that read the
  // request, holding that connection's reading for as long as it runs.
  bool never_blocks = false;

  bool Streams() const { return static_cast<bool>(stream); }
};

// Marks a unary row as never blocking (see Method::never_blocks).
inline Method NeverBlocks(Method method) {
  method.never_blocks = !method.Streams();
  return method;
}

class MethodTable {
 public:
  // `permissions` is asked for the conditional remote rules; without one they refuse.
  explicit MethodTable(std::string service_name, PermissionsFn permissions = nullptr)
      : service_name_(std::move(service_name)), permissions_(std::move(permissions)) {}

  MethodTable& Add(Method method);
  // A row of another service served beside the table's own.
  MethodTable& Add(std::string service, Method method);

  const std::string& ServiceName() const { return service_name_; }
  // Every row, of every service.
  const std::vector<Method>& Methods() const { return methods_; }
  // The services with rows, the table's own first.
  std::vector<std::string> Services() const;
  bool Serves(std::string_view service) const;
  // A method of the table's own service, or of the one named.
  const Method* Find(std::string_view name) const;
  const Method* Find(std::string_view service, std::string_view name) const;

  // The caller check, then the method's handler.
  util::Result<MessagePtr> CallUnary(const Method& method, const CallContext& ctx,
                                     const google::protobuf::Message& req) const;
  util::Error CallStream(const Method& method, const CallContext& ctx, const google::protobuf::Message& req,
                         MessageSink& sink) const;

  // Whether the caller may use the method at all; the refusal or no error.
  util::Error CheckCaller(const Method& method, const CallContext& ctx) const;

 private:
  std::string service_name_;
  PermissionsFn permissions_;
  std::vector<Method> methods_;
};

// ---- typed rows --------------------------------------------------------------

util::Error WrongRequestType(const google::protobuf::Message& msg);

// A unary row over a handler that takes and returns generated message types.
template <class Req, class Resp>
Method Unary(std::string name, RemoteAccess remote,
             std::function<util::Result<Resp>(const CallContext&, const Req&)> fn) {
  Method m{std::move(name), &Req::default_instance(), remote, nullptr, nullptr};
  m.unary = [fn = std::move(fn)](const CallContext& ctx,
                                 const google::protobuf::Message& msg) -> util::Result<MessagePtr> {
    const Req* req = google::protobuf::DynamicCastToGenerated<Req>(&msg);
    if (!req) return WrongRequestType(msg);
    util::Result<Resp> resp = fn(ctx, *req);
    if (!resp) return resp.Err();
    return MessagePtr(std::make_unique<Resp>(std::move(*resp)));
  };
  return m;
}

template <class Obj, class Req, class Resp>
Method Unary(std::string name, RemoteAccess remote, Obj* obj,
             util::Result<Resp> (Obj::*fn)(const CallContext&, const Req&)) {
  return Unary<Req, Resp>(std::move(name), remote,
                          [obj, fn](const CallContext& ctx, const Req& req) { return (obj->*fn)(ctx, req); });
}

// A server-streaming row; the handler writes typed messages until it returns.
template <class Req, class Out>
Method Stream(std::string name, RemoteAccess remote,
              std::function<util::Error(const CallContext&, const Req&, util::Sendable<Out>&)> fn) {
  Method m{std::move(name), &Req::default_instance(), remote, nullptr, nullptr};
  m.stream = [fn = std::move(fn)](const CallContext& ctx, const google::protobuf::Message& msg,
                                  MessageSink& sink) -> util::Error {
    const Req* req = google::protobuf::DynamicCastToGenerated<Req>(&msg);
    if (!req) return WrongRequestType(msg);
    struct Typed final : util::Sendable<Out> {
      explicit Typed(MessageSink& s) : sink(s) {}
      util::Error Send(const Out& message) override { return sink.Send(message); }
      MessageSink& sink;
    } typed(sink);
    return fn(ctx, *req, typed);
  };
  return m;
}

template <class Obj, class Req, class Out>
Method Stream(std::string name, RemoteAccess remote, Obj* obj,
              util::Error (Obj::*fn)(const CallContext&, const Req&, util::Sendable<Out>&)) {
  return Stream<Req, Out>(std::move(name), remote,
                          [obj, fn](const CallContext& ctx, const Req& req, util::Sendable<Out>& out) {
                            return (obj->*fn)(ctx, req, out);
                          });
}

}  // namespace tunlab::rpc
