// Errors as values: a text, the errors it wraps, an optional identity for
// sentinel errors and an optional typed payload (such as an API refusal).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tunlab::util {

class Error {
 public:
  // The default value means "no error".
  Error() = default;

  static Error New(std::string text);
  // A sentinel: a fixed error value that callers test by identity with Is().
  static Error Sentinel(std::string text);
  // An error carrying a typed payload that As<T>() finds anywhere in a chain.
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::move(payload);
    return Error(std::move(node));
  }
  // An error whose text embeds the errors it wraps.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Error& other) const { return node_ == other.node_; }

  // The full text; empty for "no error".
  const std::string& Text() const;
  // True when this error or any error it wraps is the given sentinel.
  bool Is(const Error& sentinel) const;
  // The first payload of type T in this error or the errors it wraps.
  template <class T>
  const T* As() const {
    if (!node_) return nullptr;
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const auto& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    const void* identity = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace tunlab::util

template <>
struct fmt::formatter<tunlab::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tunlab::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace tunlab::util {

namespace detail {
template <class A>
void CollectCause(std::vector<Error>& causes, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
}  // namespace detail

// Formats text with fmt; every Error among the arguments prints its text and
// becomes a wrapped cause that Is() and As() still find.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::vformat(format, fmt::make_format_args(args...)), std::move(causes));
}

// The system's text for an errno value, in the lower case of error chains
// ("no such file or directory").
std::string ErrnoText(int err);

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

  // The error; "no error" when the result holds a value.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tunlab::util
