// The API operations: method, path, form and result shape of each, over the
// generic request step.
#include <google/protobuf/util/json_util.h>

#include "api/request.h"
#include "util/json_depth.h"

namespace tunlab::api {

namespace detail {

util::Result<nlohmann::json> ParseJson(std::string_view body) {
  if (util::Error err = util::CheckJsonDepth(body)) return util::Errorf("json: {}", err.Text());
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return util::Error::New(e.what());
  }
}

util::Error MessageFromJson(const nlohmann::json& value, google::protobuf::Message& out) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  out.Clear();
  const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &out, opts);
  if (!status.ok()) return util::Error::New(std::string(status.message()));
  return {};
}

util::Error DecodeJson(std::string_view body, google::protobuf::Message& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  if (v->is_null()) return {};
  return MessageFromJson(*v, out);
}

util::Error DecodeJson(std::string_view body, nlohmann::json& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  out = std::move(*v);
  return {};
}

namespace {

// Appends the ids to the vector; a missing or null key adds none. Elements such as 1.5 or "7" are
// refused, and ids read before the bad one stay in the vector, so pass a scratch object.
util::Error idList(const nlohmann::json& obj, const char* key, std::vector<std::int32_t>& out) {
  if (!obj.contains(key) || obj[key].is_null()) return {};
  if (!obj[key].is_array()) return util::Errorf("cannot decode {} as a list of ids", key);
  for (const auto& v : obj[key]) {
    if (!v.is_number_integer()) return util::Errorf("cannot decode {} as a list of ids", key);
    out.push_back(v.get<std::int32_t>());
  }
  return {};
}

// Members of the right type are read; absent or null ones stay zero.
util::Result<ApiError> parseApiError(std::string_view body) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  ApiError e;
  if (v->is_null()) return e;
  if (!v->is_object()) return util::Errorf("cannot decode {} as an API error", v->type_name());
  if (auto c = v->find("code"); c != v->end() && !c->is_null()) {
    if (!c->is_number_integer()) return util::Error::New("cannot decode code as a number");
    e.Code = c->get<int>();
  }
  if (auto m = v->find("msg"); m != v->end() && !m->is_null()) {
    if (!m->is_string()) return util::Error::New("cannot decode msg as a string");
    e.Msg = m->get<std::string>();
  }
  return e;
}

// Status 500 carries the service's refusal.
util::Error apiErrorFrom(const Response& resp) {
  auto e = parseApiError(resp.body);
  if (!e) return util::Errorf("failed to parse error: {}", e.Err());
  return NewApiError(std::move(e).Value());
}

}  // namespace

util::Error DecodeJson(std::string_view body, DeleteTunnelResp& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  if (v->is_null()) return {};
  if (!v->is_object()) return util::Errorf("cannot decode {} as a deletion result", v->type_name());
  DeleteTunnelResp r;
  if (auto err = idList(*v, "deleted", r.Deleted)) return err;
  if (auto err = idList(*v, "failed", r.Failed)) return err;
  out = std::move(r);
  return {};
}

util::Result<bool> CheckStatus(const Response& resp) {
  if (resp.body_err) return util::Errorf("failed to read response: {}", resp.body_err);
  switch (resp.status) {
    case 200:
    case 201:
      return true;
    case 204:
      return false;
    case 500:
      return apiErrorFrom(resp);
    default:
      return util::Errorf("unknown status code: {}", resp.status);
  }
}

}  // namespace detail

namespace {

std::vector<std::string> one(std::string v) { return {std::move(v)}; }

// Builds the text of every known field, then copies just the named ones, so each operation
// controls exactly what it sends. A name absent from the table makes at() throw std::out_of_range.
Form tunnelForm(const Tunnel& t, std::initializer_list<std::string_view> fields) {
  const std::map<std::string_view, std::string> all = {
      {"id", std::to_string(t.id())},
      {"node", std::to_string(t.node())},
      {"name", t.name()},
      {"type", t.type()},
      {"note", t.note()},
      {"remote", t.remote()},
      {"extra", t.extra()},
      {"local_ip", t.local_ip()},
      {"local_port", std::to_string(t.local_port())},
  };
  Form form;
  for (auto f : fields) form[std::string(f)] = one(all.at(f));
  return form;
}

// Nothing on status 204 and for a null answer.
template <class T>
util::Result<std::optional<T>> single(API& api, std::string_view method, std::string_view path, const Form* form) {
  std::optional<T> out;
  auto got = RequestJson(api, nullptr, method, path, form, out);
  if (!got) return got.Err();
  return out;
}

}  // namespace

util::Result<std::optional<User>> API::GetUserInfo() { return single<User>(*this, "GET", "user/info", nullptr); }

util::Error API::GetNotifications(google::protobuf::RepeatedPtrField<Notification>& list) {
  return RequestJson(*this, nullptr, "GET", "user/notification", nullptr, list).Err();
}

util::Error API::GetNodes(google::protobuf::Map<std::int32_t, Node>& nodes) {
  auto got = RequestJson(*this, nullptr, "GET", "nodes", nullptr, nodes);
  // The key is the node's identity, whatever the object itself claimed.
  for (auto& [id, node] : nodes) node.set_id(id);
  return got.Err();
}

util::Result<std::vector<Tunnel>> API::GetTunnels() {
  std::vector<Tunnel> out;
  auto got = RequestJson(*this, nullptr, "GET", "tunnels", nullptr, out);
  if (!got) return got.Err();
  return out;
}

util::Result<std::optional<Tunnel>> API::CreateTunnel(const Tunnel& t) {
  const Form form = tunnelForm(t, {"name", "node", "type", "note", "remote", "extra", "local_ip", "local_port"});
  return single<Tunnel>(*this, "POST", "tunnels", &form);
}

util::Error API::MigrateTunnel(const Tunnel& t) {
  const Form form = tunnelForm(t, {"id", "node"});
  nlohmann::json discard;
  return RequestJson(*this, nullptr, "POST", "tunnel/migrate", &form, discard).Err();
}

util::Result<std::optional<Tunnel>> API::EditTunnel(const Tunnel& t) {
  // Changes to name, node, type or remote in the given tunnel are not sent.
  const Form form = tunnelForm(t, {"id", "note", "local_ip", "local_port", "extra"});
  return single<Tunnel>(*this, "POST", "tunnel/edit", &form);
}

util::Error API::AuthTunnel(std::int32_t id, const std::string& ip) {
  const Form form = {{"id", one(std::to_string(id))}, {"ip", one(ip)}};
  nlohmann::json discard;
  return RequestJson(*this, nullptr, "POST", "tunnel/auth", &form, discard).Err();
}

util::Result<DeleteTunnelResp> API::DeleteTunnel(std::int32_t id) {
  const Form form = {{"ids", one(std::to_string(id))}};
  DeleteTunnelResp out;
  auto got = RequestJson(*this, nullptr, "POST", "tunnel/delete", &form, out);
  if (!got) return got.Err();
  return out;
}

util::Result<std::string> API::GetTunnelConfig(std::int32_t id, const std::string& frpc_version, std::int64_t topt) {
  const Form form = {
      {"query", one(std::to_string(id))}, {"frpc", one(frpc_version)}, {"topt", one(std::to_string(topt))}};
  auto resp = RequestWithFallback(nullptr, "POST", "tunnel/config", &form, true);
  if (!resp) return resp.Err();
  if (resp->body_err) return util::Errorf("failed to read response: {}", resp->body_err);
  if (resp->status == 200) return std::move(resp->body);
  if (resp->status == 500) return detail::apiErrorFrom(*resp);
  return util::Errorf("unknown status code: {}", resp->status);
}

}  // namespace tunlab::api
