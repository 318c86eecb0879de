// Query-string encoding as form posts and query parameters use it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tunlab::util {

// Escapes everything but letters, digits and "-_.~"; a space becomes "+".
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with the keys in sorted order.
std::string EncodeForm(const std::map<std::string, std::string>& values);

}  // namespace tunlab::util
