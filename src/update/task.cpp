#include "update/task.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "util/json_depth.h"

namespace tunlab::update {

namespace {

// Whether an integer JSON value fits in T.
template <class T>
bool fits(const nlohmann::json& v) {
  // The parser stores non-negative integers as unsigned, so large ones are compared without
  // wrapping: 4294967296 is refused for a 32-bit Size.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max());
  const std::int64_t i = v.get<std::int64_t>();
  // For an unsigned T the minimum is 0, which refuses -1.
  return i >= std::int64_t(std::numeric_limits<T>::min()) &&
         (i <= 0 || std::uint64_t(i) <= std::uint64_t(std::numeric_limits<T>::max()));
}

template <class T>
util::Error member(const nlohmann::json& obj, const char* name, T& out) {
  const auto it = obj.find(name);
  // The field keeps the default it has in UpdateTask.
  if (it == obj.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return util::Errorf("cannot decode {} into the string field \"{}\"", it->type_name(), name);
      out = it->get<std::string>();
    } else {
      // A number written with a fraction or exponent, such as 1.0, is a float to the parser and is
      // refused.
      if (!it->is_number_integer()) {
        return util::Errorf("cannot decode {} into the number field \"{}\"", it->type_name(), name);
      }
      if (!fits<T>(*it)) return util::Errorf("number {} overflows the field \"{}\"", it->dump(), name);
      out = it->get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Errorf("field \"{}\": {}", name, e.what());
  }
  return {};
}

util::Result<UpdateTask> decodeTask(const nlohmann::json& v) {
  if (!v.is_object()) return util::Errorf("cannot decode {} into an update task", v.type_name());
  UpdateTask t;
  for (util::Error err :
       {member(v, "ver", t.Version), member(v, "name", t.Name), member(v, "type", t.Type), member(v, "url", t.Url),
        member(v, "note", t.Note), member(v, "time", t.Time), member(v, "size", t.Size), member(v, "md5", t.Md5),
        member(v, "sig", t.Signature), member(v, "target", t.Target)}) {
    if (err) return err;
  }
  return t;
}

}  // namespace

util::Result<std::optional<std::vector<std::optional<UpdateTask>>>> DecodeTasks(std::string_view body) {
  if (util::CheckJsonDepth(body)) return util::Error::New("invalid JSON in the update answer");
  const nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return util::Error::New("invalid JSON in the update answer");
  if (v.is_null()) return std::optional<std::vector<std::optional<UpdateTask>>>();
  if (!v.is_array()) return util::Errorf("cannot decode {} into a list of update tasks", v.type_name());
  std::vector<std::optional<UpdateTask>> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    auto t = decodeTask(item);
    if (!t) return t.Err();
    out.emplace_back(std::move(*t));
  }
  return std::optional(std::move(out));
}

}  // namespace tunlab::update
