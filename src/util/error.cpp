// Error construction and chain inspection.
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace tunlab::util {

// Builds immutable, shared error nodes and searches the tree of causes they form. Copies of an
// Error point at the same node, which is what lets Is recognise a sentinel by identity instead of
// by text.
Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Sentinel(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->identity = node.get();
  return Error(std::move(node));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  return Error(std::move(node));
}

const std::string& Error::Text() const {
  // Gives "no error" a string that outlives the call, since Text returns a reference.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& sentinel) const {
  if (!node_ || !sentinel.node_) return false;
  if (node_ == sentinel.node_) return true;
  if (node_->identity && node_->identity == sentinel.node_->identity) return true;
  // Searches depth first, so a sentinel is found however deeply it is wrapped.
  for (const auto& c : node_->causes) {
    if (c.Is(sentinel)) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  const char* text = std::strerror(err);
  std::string s;
  s.reserve(std::strlen(text));
  for (const char* p = text; *p; ++p) {
    // Lowers only the first letter; the cast matters because tolower is undefined for negative
    // char values.
    s.push_back(p == text ? static_cast<char>(std::tolower(static_cast<unsigned char>(*p))) : *p);
  }
  return s;
}

}  // namespace tunlab::util
