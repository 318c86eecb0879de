// The generic step from an API response to a decoded result or an error,
// shared by every operation whose answer is JSON.
#pragma once

#include <google/protobuf/map.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "api/api.h"

namespace tunlab::api {

namespace detail {

util::Result<nlohmann::json> ParseJson(std::string_view body);
// A JSON value into a message: schema field names as keys, unknown members ignored.
util::Error MessageFromJson(const nlohmann::json& value, google::protobuf::Message& out);

util::Error DecodeJson(std::string_view body, google::protobuf::Message& out);
util::Error DecodeJson(std::string_view body, nlohmann::json& out);
util::Error DecodeJson(std::string_view body, DeleteTunnelResp& out);

// A single message that may be absent: a JSON null is no result, the same
// as status 204, rather than a message with every field empty.
template <class M>
util::Error DecodeJson(std::string_view body, std::optional<M>& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  out.reset();
  if (v->is_null()) return {};
  M m;
  if (auto err = MessageFromJson(*v, m)) return err;
  out = std::move(m);
  return {};
}

template <class M>
util::Error DecodeJson(std::string_view body, std::vector<M>& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  if (v->is_null()) return out.clear(), util::Error();
  if (!v->is_array()) return util::Errorf("cannot decode {} into an array", v->type_name());
  std::vector<M> items(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (auto err = MessageFromJson((*v)[i], items[i])) return err;
  }
  out = std::move(items);
  return {};
}

template <class M>
util::Error DecodeJson(std::string_view body, google::protobuf::RepeatedPtrField<M>& out) {
  std::vector<M> items;
  if (auto err = DecodeJson(body, items)) return err;
  out.Clear();
  for (auto& m : items) *out.Add() = std::move(m);
  return {};
}

// An object keyed by decimal ids, merged into `out`: listed entries are
// replaced whole, others stay.
template <class M>
util::Error DecodeJson(std::string_view body, google::protobuf::Map<std::int32_t, M>& out) {
  auto v = ParseJson(body);
  if (!v) return v.Err();
  if (v->is_null()) return {};
  if (!v->is_object()) return util::Errorf("cannot decode {} into an object", v->type_name());
  for (const auto& [key, value] : v->items()) {
    std::string_view k = key;
    if (k.starts_with('+')) k.remove_prefix(1);
    std::int32_t id = 0;
    const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec != std::errc() || end != k.data() + k.size() || k.empty()) {
      return util::Errorf("cannot decode key \"{}\" as a 32-bit number", key);
    }
    M m;
    if (!value.is_null()) {
      if (auto err = MessageFromJson(value, m)) return err;
    }
    out[id] = std::move(m);
  }
  return {};
}

// Status handling: true when the body holds a result to decode, false for
// status 204; otherwise the error for the status (ApiError for 500).
util::Result<bool> CheckStatus(const Response& resp);

}  // namespace detail

// What a request failure reads like to the user.
inline constexpr std::string_view kConnectFailureText =
    "无法连接到 OrvexFrp API, 请检查本地网络环境是否正常, 或更换网络环境 (如手机流量热点) 重试. 错误信息: ";

// Sends with the access key and decodes a JSON answer into `out`. True when
// `out` was filled, false for status 204 (no result and no error).
template <class T>
util::Result<bool> RequestJson(API& api, const util::Done* ctx, std::string_view method, std::string_view path,
                               const Form* form, T& out) {
  auto resp = api.RequestWithFallback(ctx, method, path, form, true);
  if (!resp) return util::Errorf("{}{}", kConnectFailureText, resp.Err());
  auto decode = detail::CheckStatus(*resp);
  if (!decode || !*decode) return decode;
  if (auto err = detail::DecodeJson(resp->body, out)) return util::Errorf("failed to parse response: {}", err);
  return true;
}

}  // namespace tunlab::api
