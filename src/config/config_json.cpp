// config.json codec. Reading follows the rules of a strict struct decoder:
// integers must be integer literals in range, bytes are padded Base64 (or an
// array of octets), and a wrong type spoils the read without stopping it, so
// that every other key still lands in the object.
#include "config/config_json.h"

#include <array>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "util/json_depth.h"

namespace tunlab::config {
namespace {

using nlohmann::json;
using util::Error;

using FieldRef = std::variant<std::string Config::*, std::int64_t Config::*, std::uint64_t Config::*, bool Config::*,
                              std::optional<std::vector<std::int64_t>> Config::*, std::optional<util::Bytes> Config::*,
                              std::optional<std::vector<std::string>> Config::*, std::optional<std::string> Config::*,
                              std::optional<std::int64_t> Config::*, std::optional<std::vector<HookSetting>> Config::*>;

struct Field {
  std::string_view key;
  FieldRef ref;
  // Keys added to the daemon's own file are written only when set (a text
  // that is not empty, an optional that has a value), so a file that does not
  // use them stays as it always was.
  bool opt_in = false;
};

// File order.
const auto kFields = std::to_array<Field>({
    {"version", &Config::Version},
    {"token", &Config::Token},
    {"auto_start_tunnels", &Config::AutoStartTunnels},
    {"update_interval", &Config::UpdateInterval},
    {"update_last_check", &Config::UpdateLastCheck},
    {"update_channel", &Config::UpdateChannel},
    {"remote_management", &Config::RemoteManagement},
    {"remote_management_key", &Config::RemoteManagementKey},
    {"remote_management_auth_mode", &Config::RemoteManagementAuthMode},
    {"remote_management_auth_conf", &Config::RemoteManagementAuthConfig},
    {"remote_management_allow_config", &Config::RemoteManagementAllowConfig},
    {"remote_management_allow_update", &Config::RemoteManagementAllowUpdate},
    {"frpc_log_level", &Config::FrpcLogLevel},
    {"frpc_force_tls", &Config::FrpcForceTLS},
    {"frpc_traffic_opt", &Config::FrpcTrafficOpt},
    {"frpc_enable_stats", &Config::FrpcEnableStats},
    {"frpc_version_timeout", &Config::FrpcVersionTimeout},
    {"log_buffer_size", &Config::LogBufferSize},
    {"log_stdout", &Config::LogStdout},
    {"log_stdout_time", &Config::LogStdoutTime},
    {"log_file", &Config::LogFile},
    {"log_file_keep_count", &Config::LogFileKeepCount},
    {"api_proxy", &Config::ApiProxy},
    {"api_timeout", &Config::ApiTimeout},
    {"api_ca_mode", &Config::ApiCaMode},
    {"api_dns_override", &Config::ApiDnsOverride},
    {"api_dns_system_only", &Config::ApiDnsSystemOnly},
    {"api_dns_encrypted_only", &Config::ApiDnsEncryptedOnly},
    {"api_force_endpoint", &Config::ApiForceEndpoint},
    {"webui_host", &Config::WebUiHost},
    {"webui_port", &Config::WebUiPort},
    {"webui_pass", &Config::WebUiPass},
    {"webui_cert", &Config::WebUiCert},
    {"webui_cert_key", &Config::WebUiCertKey},
    {"webui_origin_mode", &Config::WebUiOriginMode},
    {"installation_id", &Config::InstallationId},
    {"last_frpc_version", &Config::LastFrpcVersion},
    {"metrics_listen", &Config::MetricsListen, true},
    {"metrics_token", &Config::MetricsToken, true},
    {"tunnel_restart_policy", &Config::TunnelRestartPolicy, true},
    {"tunnel_restart_max_delay", &Config::TunnelRestartMaxDelay, true},
    {"hooks", &Config::Hooks, true},
});

// Simple case folding as far as it reaches ASCII: besides the letters
// themselves, U+017F folds to "s" and U+212A (Kelvin) to "k".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char ch = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
  }
  return out;
}

const Field* findField(std::string_view key) {
  const std::string folded = foldKey(key);
  for (const Field& f : kFields) {
    if (f.key == folded) return &f;
  }
  return nullptr;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number " + v.dump();
  }
}

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, HookSetting>) return "config.HookSetting";
  return "value";
}

bool fitsUnsigned(const json& v, std::uint64_t max) {
  // A literal with a minus sign (even "-0") is never unsigned.
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= max;
}

// Applies one JSON value to one field, remembering the first failure.
class ValueDecoder {
 public:
  explicit ValueDecoder(std::string_view key) : key_(key) {}

  void Decode(std::string& out, const json& v) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else if (!v.is_null()) {
      fail<std::string>(v);
    }
  }
  void Decode(bool& out, const json& v) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (!v.is_null()) {
      fail<bool>(v);
    }
  }
  void Decode(std::int64_t& out, const json& v) {
    if (v.is_number_integer() &&
        (!v.is_number_unsigned() || fitsUnsigned(v, std::numeric_limits<std::int64_t>::max()))) {
      out = v.get<std::int64_t>();
    } else if (!v.is_null()) {
      fail<std::int64_t>(v);
    }
  }
  void Decode(std::uint64_t& out, const json& v) { decodeUnsigned(out, v); }
  void Decode(std::uint8_t& out, const json& v) { decodeUnsigned(out, v); }

  template <class T>
  void Decode(std::optional<std::vector<T>>& out, const json& v) {
    if (v.is_null()) {
      out.reset();
    } else if (v.is_array()) {
      out.emplace();
      for (const json& e : v) {
        T item{};
        Decode(item, e);
        out->push_back(std::move(item));
      }
    } else {
      fail<std::vector<T>>(v);
    }
  }
  template <class T>
  void Decode(std::optional<T>& out, const json& v) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T item{};
    ValueDecoder sub(key_);
    sub.Decode(item, v);
    if (sub.First()) return note(sub.First());
    out = std::move(item);
  }
  void Decode(HookSetting& out, const json& v) {
    if (!v.is_object()) {
      if (!v.is_null()) fail<HookSetting>(v);
      return;
    }
    std::optional<std::vector<std::string>> list;
    if (auto it = v.find("events"); it != v.end()) Decode(list, *it);
    out.events = list.value_or(std::vector<std::string>{});
    list.reset();
    if (auto it = v.find("command"); it != v.end()) Decode(list, *it);
    out.command = list.value_or(std::vector<std::string>{});
    if (auto it = v.find("url"); it != v.end()) Decode(out.url, *it);
  }
  void Decode(std::optional<util::Bytes>& out, const json& v) {
    if (!v.is_string()) {
      Decode<std::uint8_t>(out, v);
      return;
    }
    std::string text = v.get<std::string>();
    // Line breaks inside Base64 text are tolerated, as MIME writers wrap it.
    std::erase_if(text, [](char ch) { return ch == '\r' || ch == '\n'; });
    auto bytes = util::Base64Decode(text);
    if (!bytes.Ok()) {
      note(bytes.Err());
      return;
    }
    out = std::move(bytes).Value();
  }

  const Error& First() const { return first_; }

 private:
  template <class T>
  void decodeUnsigned(T& out, const json& v) {
    if (fitsUnsigned(v, std::numeric_limits<T>::max())) {
      out = static_cast<T>(v.get<std::uint64_t>());
    } else if (!v.is_null()) {
      fail<T>(v);
    }
  }

  template <class T>
  void fail(const json& v) {
    std::string type;
    if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
      type = "[]" + typeName<typename T::value_type>();
    } else {
      type = typeName<T>();
    }
    note(Error::New(fmt::format("json: cannot unmarshal {} into config field {} of type {}", describe(v), key_, type)));
  }

  void note(Error e) {
    if (!first_) first_ = std::move(e);
  }

  std::string_view key_;
  Error first_;
};

using Members = std::vector<std::pair<std::string, json>>;

// Parses the document, collecting the top-level members in their written
// order so that duplicates and case variants are applied one after another.
util::Result<json> parseMembers(std::string_view text, Members& members) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error::New("json: invalid character U+FEFF looking for beginning of value");
  }
  if (Error err = util::CheckJsonDepth(text)) return Error::New(fmt::format("json: {}", err.Text()));
  std::string key;
  auto collect = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth != 1) return true;
    if (ev == json::parse_event_t::key) {
      key = parsed.get<std::string>();
    } else if (ev == json::parse_event_t::value || ev == json::parse_event_t::array_end ||
               ev == json::parse_event_t::object_end) {
      members.emplace_back(key, parsed);
    }
    return true;
  };
  try {
    return json::parse(text, collect);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the message.
    if (auto pos = what.find("] "); what.starts_with("[json.") && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    // The parser quotes the text it stopped at, which may be a secret of
    // the file: the position and the kind of error are enough.
    if (auto quoted = what.find("; last read:"); quoted != std::string_view::npos) what = what.substr(0, quoted);
    return Error::New(fmt::format("json: {}", what));
  }
}

using OrderedJson = nlohmann::ordered_json;

template <class T>
OrderedJson toJson(const T& v) {
  return OrderedJson(v);
}
OrderedJson toJson(const HookSetting& h) {
  OrderedJson o = OrderedJson::object();
  o["events"] = h.events;
  if (!h.command.empty()) o["command"] = h.command;
  if (!h.url.empty()) o["url"] = h.url;
  return o;
}
template <class T>
OrderedJson toJson(const std::optional<T>& v) {
  return v ? toJson(*v) : OrderedJson(nullptr);
}
template <class T>
OrderedJson toJson(const std::optional<std::vector<T>>& v) {
  if (!v) return OrderedJson(nullptr);
  OrderedJson a = OrderedJson::array();
  for (const auto& item : *v) a.push_back(toJson(item));
  return a;
}
OrderedJson toJson(const std::optional<util::Bytes>& v) {
  return v ? OrderedJson(util::Base64Encode(*v)) : OrderedJson(nullptr);
}

// The writer escapes these so that the file is also safe inside HTML and
// JavaScript; they can only occur inside strings.
std::string escapeHtmlSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

Error DecodeConfig(std::string_view text, Config& c) {
  Members members;
  auto doc = parseMembers(text, members);
  if (!doc.Ok()) return doc.Err();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into config", describe(*doc)));

  Error first;
  // Plain references rather than a structured binding: clang 14 will not let
  // the lambda below capture one.
  for (const auto& kv : members) {
    const std::string& key = kv.first;
    const json& value = kv.second;
    const Field* f = findField(key);
    if (f == nullptr) continue;
    ValueDecoder dec(f->key);
    std::visit([&](auto member) { dec.Decode(c.*member, value); }, f->ref);
    if (!first) first = dec.First();
  }
  return first;
}

util::Result<std::string> EncodeConfig(const Config& c) {
  OrderedJson doc = OrderedJson::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = c.*member;
          if constexpr (std::is_same_v<decltype(member), std::string Config::*>) {
            if (f.opt_in && value.empty()) return;
          } else if constexpr (requires { value.has_value(); }) {
            if (f.opt_in && !value.has_value()) return;
          }
          doc[std::string(f.key)] = toJson(value);
        },
        f.ref);
  }
  try {
    // Invalid UTF-8 in a text is written as U+FFFD rather than failing the save.
    return escapeHtmlSafe(doc.dump(4, ' ', false, json::error_handler_t::replace));
  } catch (const json::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

}  // namespace tunlab::config
