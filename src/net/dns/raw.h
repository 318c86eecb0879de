// Plain DNS over UDP or TCP and DNS over TLS: one A question in the wire
// format, one answer, connection attempts limited to 200 ms.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns/dns_resolver.h"

namespace tunlab::net::dns {

inline constexpr auto kRawConnectLimit = std::chrono::milliseconds(200);
// Larger UDP answers are refused rather than cut short.
inline constexpr std::size_t kMaxUdpAnswer = 4096;

// The wire form of a query for the A records of host (made fully qualified),
// class IN, recursion desired.
util::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view host, std::uint16_t id);

// The IPv4 addresses of the A records in the answer section of a response to
// query `id`. A response that does not decode, answers another query or was
// truncated is an error; the response code is not examined.
util::Result<std::vector<std::string>> DecodeAnswer(const std::uint8_t* data, std::size_t len, std::uint16_t id);

class RawResolver : public Upstream {
 public:
  // network: "udp", "tcp" or "tcp-tls"; server: "host:port".
  RawResolver(std::string network, std::string server, const UpstreamOptions& options);
  ~RawResolver() override;

  util::Result<std::vector<std::string>> GetIP(const RaceContext& ctx, std::string_view host) override;
  std::string String() const override { return network_ + " " + server_; }

 private:
  util::Result<std::vector<std::uint8_t>> exchange(const RaceContext& ctx, const std::vector<std::uint8_t>& query);

  // The TLS context of "tcp-tls", made at the first exchange: loading the
  // system's roots takes milliseconds, and most resolvers are never raced.
  util::Error prepareTls();

  const std::string network_;
  const std::string server_;
  const std::string ca_file_;
  std::once_flag tls_once_;
  SSL_CTX* tls_ = nullptr;
  util::Error tls_err_;
};

}  // namespace tunlab::net::dns
