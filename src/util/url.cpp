// URL reading (through libcurl's URL API) and form encoding.
#include "util/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace tunlab::util {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part, or nothing when the URL has none.
bool part(CURLU* u, CURLUPart which, std::string& into, unsigned flags = 0) {
  char* v = nullptr;
  const bool ok = curl_url_get(u, which, &v, flags) == CURLUE_OK && v != nullptr;
  if (ok) into = v;
  curl_free(v);
  return ok;
}

}  // namespace

std::string ParsedUrl::UrlHost() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

const Error kErrUrlWithoutHost = Error::Sentinel(curl_url_strerror(CURLUE_NO_HOST));

Result<ParsedUrl> ParseUrl(std::string_view text) {
  CurlUrl u(curl_url(), curl_url_cleanup);
  if (!u) return Error::New("out of memory");
  const std::string s(text);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), flags); rc != CURLUE_OK) {
    return rc == CURLUE_NO_HOST ? kErrUrlWithoutHost : Error::New(curl_url_strerror(rc));
  }
  ParsedUrl out;
  part(u.get(), CURLUPART_SCHEME, out.scheme);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (std::string user; part(u.get(), CURLUPART_USER, user)) {
    out.userinfo = user;
    if (std::string password; part(u.get(), CURLUPART_PASSWORD, password)) out.userinfo += ":" + password;
  }
  part(u.get(), CURLUPART_HOST, out.host);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  part(u.get(), CURLUPART_PORT, out.port);
  if (out.port.empty()) part(u.get(), CURLUPART_PORT, out.default_port, CURLU_DEFAULT_PORT);
  if (!part(u.get(), CURLUPART_PATH, out.target) || out.target.empty()) out.target = "/";
  if (std::string query; part(u.get(), CURLUPART_QUERY, query)) out.target += "?" + query;
  return out;
}

std::string WithScheme(std::string_view text, const char* scheme) {
  CurlUrl u(curl_url(), curl_url_cleanup);
  const std::string s(text);
  std::string out;
  if (u && curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_SCHEME, scheme, 0) == CURLUE_OK) {
    part(u.get(), CURLUPART_URL, out);
  }
  return out;
}

// Builds form text byte by byte. EncodeForm passes both keys and values through here, so the "="
// and "&" it adds itself stay the only bare ones: "a&b c" becomes "a%26b+c".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // ASCII only, whatever locale a terminal toolkit may have set.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // Empty only before the first pair, since even an empty key and value leave a "=" behind.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace tunlab::util
