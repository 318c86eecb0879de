// DNS-over-HTTPS in its JSON form: a GET with the name and type in the
// query, an answer of "Status" and "Answer" records.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/dns/dns_resolver.h"

namespace tunlab::net::dns {

inline constexpr std::string_view kDohUserAgent = "OrvexFrp launcher-doh/0v0";
// Answers are small; anything beyond this is not one.
inline constexpr std::size_t kMaxDohBody = 64 * 1024;

// One part of a URL parsed by libcurl; empty when the URL has none.
std::string UrlPart(CURLU* url, CURLUPart part);

// The ASCII form of a host name (UTS #46 lookup mapping, transitional
// processing, no STD3 rules); the trimmed host itself when that fails.
std::string Punycode(std::string_view host);

// The request URL: the server's query parameters with "name" and "type" set,
// re-encoded with the names in order. Empty when the server URL is unusable.
std::string DohRequestUrl(const std::string& server, std::string_view host);

// The IPv4 addresses of the A records of a JSON answer.
util::Result<std::vector<std::string>> DecodeDohJson(std::string_view body);

class DohJsonResolver : public Upstream {
 public:
  DohJsonResolver(std::string server, const UpstreamOptions& options);

  util::Result<std::vector<std::string>> GetIP(const RaceContext& ctx, std::string_view host) override;
  std::string String() const override { return "doh " + server_; }

 private:
  const std::string server_;
  const std::string ca_file_;
};

}  // namespace tunlab::net::dns
