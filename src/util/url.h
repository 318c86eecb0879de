// URLs as the daemon reads them (where a connection goes, what it asks for)
// and query-string encoding as form posts and query parameters use it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::util {

// Escapes everything but letters, digits and "-_.~"; a space becomes "+".
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with the keys in sorted order.
std::string EncodeForm(const std::map<std::string, std::string>& values);

// The parts of a URL that a client needs, as libcurl reads it: any scheme,
// the path kept as written.
struct ParsedUrl {
  std::string scheme;        // lower case
  std::string userinfo;      // "user" or "user:password", still escaped; empty if none
  std::string host;          // IPv6 addresses without their brackets
  std::string port;          // as written; empty if the URL has none
  std::string default_port;  // the scheme's port when libcurl knows the scheme
  std::string target;        // path and query: "/" at least, no fragment

  // The port a connection goes to; empty when neither is known.
  const std::string& PortOrDefault() const { return port.empty() ? default_port : port; }
  // The host as a URL writes it, IPv6 addresses in brackets.
  std::string UrlHost() const;
};

// A URL without a host ("ws://", "http://:80/") fails with this.
extern const Error kErrUrlWithoutHost;
// Fails with libcurl's account of what is wrong.
Result<ParsedUrl> ParseUrl(std::string_view text);
// `text` with its scheme replaced; empty when `text` is not a URL.
std::string WithScheme(std::string_view text, const char* scheme);

}  // namespace tunlab::util
