// The registry's lookups and its one call path.
#include "rpc/method_table.h"

#include <algorithm>

#include <fmt/format.h>

namespace tunlab::rpc {

MethodTable& MethodTable::Add(Method method) {
  if (method.service.empty()) method.service = service_name_;
  methods_.push_back(std::move(method));
  return *this;
}

MethodTable& MethodTable::Add(std::string service, Method method) {
  method.service = std::move(service);
  return Add(std::move(method));
}

std::vector<std::string> MethodTable::Services() const {
  std::vector<std::string> out{service_name_};
  for (const Method& m : methods_) {
    if (std::find(out.begin(), out.end(), m.service) == out.end()) out.push_back(m.service);
  }
  return out;
}

bool MethodTable::Serves(std::string_view service) const {
  return service == service_name_ ||
         std::any_of(methods_.begin(), methods_.end(), [&](const Method& m) { return m.service == service; });
}

const Method* MethodTable::Find(std::string_view name) const { return Find(service_name_, name); }

const Method* MethodTable::Find(std::string_view service, std::string_view name) const {
  for (const Method& m : methods_) {
    if (m.service == service && m.name == name) return &m;
  }
  return nullptr;
}

util::Error MethodTable::CheckCaller(const Method& method, const CallContext& ctx) const {
  // Local callers pass before the permissions are asked for, so even a kDenied row is open to
  // them.
  if (ctx.IsLocal()) return {};
  const RemotePermissions allowed = permissions_ ? permissions_() : RemotePermissions{};
  switch (method.remote) {
    case RemoteAccess::kAllowed:
      return {};
    case RemoteAccess::kIfUpdatesAllowed:
      if (allowed.allow_update) return {};
      break;
    case RemoteAccess::kIfConfigAllowed:
      if (allowed.allow_config) return {};
      break;
    case RemoteAccess::kDenied:
      break;
  }
  // Every case that breaks ends here, so a conditional rule whose switch is off refuses just as
  // kDenied does.
  return util::Error::New(kErrRemoteDenied);
}

util::Result<MessagePtr> MethodTable::CallUnary(const Method& method, const CallContext& ctx,
                                                const google::protobuf::Message& req) const {
  if (util::Error err = CheckCaller(method, ctx)) return err;
  // The row must have its unary handler set, since calling an empty std::function throws;
  // Streams() tells callers which kind it is.
  return method.unary(ctx, req);
}

util::Error MethodTable::CallStream(const Method& method, const CallContext& ctx, const google::protobuf::Message& req,
                                    MessageSink& sink) const {
  if (util::Error err = CheckCaller(method, ctx)) return err;
  return method.stream(ctx, req, sink);
}

util::Error WrongRequestType(const google::protobuf::Message& msg) {
  return util::Errorf("unexpected request message {}", msg.GetTypeName());
}

}  // namespace tunlab::rpc
