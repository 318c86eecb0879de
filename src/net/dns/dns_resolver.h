// The raced resolver: several upstream resolvers of different kinds asked
// 100 ms apart under a 2-second limit, the first usable IPv4 answer wins,
// private and blocked addresses are dropped, and answers are cached per host
// for 30 minutes with a rotating choice of address.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns/race.h"
#include "net/dns/resolver.h"
#include "util/task_group.h"

namespace tunlab::net::dns {

inline constexpr auto kRaceLimit = std::chrono::seconds(2);
inline constexpr auto kRaceStagger = std::chrono::milliseconds(100);
inline constexpr auto kEntryLifetime = std::chrono::minutes(30);
inline constexpr auto kFailurePenalty = std::chrono::minutes(10);

// One resolver of the race: a host name to its IPv4 addresses.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual util::Result<std::vector<std::string>> GetIP(const RaceContext& ctx, std::string_view host) = 0;
  // Kind and server, such as "udp 192.0.2.1:53".
  virtual std::string String() const = 0;
};

// Settings of the upstream transports beyond the fixed ones.
struct UpstreamOptions {
  // A PEM file of roots trusted instead of the system's, for DNS over TLS and
  // DNS-over-HTTPS; empty: the system's roots.
  std::string ca_file;
};

// The operating system's resolver, IPv4 only. The system's lookup cannot be
// interrupted: a race that ends does not wait for it, and its task ends when
// the system answers or gives up.
class SystemUpstream : public Upstream {
 public:
  util::Result<std::vector<std::string>> GetIP(const RaceContext& ctx, std::string_view host) override;
  std::string String() const override { return "system"; }
};

// A cached answer.
// A failure also brings the expiry 10 minutes closer.
class CacheEntry : public ListEntry {
 public:
  CacheEntry(std::vector<std::string> list, Clock::time_point expire, std::size_t picked);
  bool Valid() const;

 private:
  void failedLocked() override;
  Clock::time_point expire_;  // under mu_
};

// A new entry for a non-empty list: valid for 30 minutes, a random pick.
std::shared_ptr<CacheEntry> NewCacheEntry(std::vector<std::string> list);

// The addresses of the private prefixes and the blocked list removed.
std::vector<std::string> FilterIP(const std::vector<std::string>& list);
bool IsBlocked(std::string_view ip);

// The dotted form of an IPv4 literal (also written IPv4-mapped in IPv6
// form); empty for anything else.
std::string IPv4Literal(std::string_view text);

class DnsResolver : public Resolver {
 public:
  explicit DnsResolver(UpstreamOptions options = {});
  // Ends every race still running and waits for its tasks.
  ~DnsResolver() override;
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Appends resolvers; not to be called once lookups have started.
  void AddDoHJson(const std::vector<std::string>& servers);
  // network: "udp", "tcp" or "tcp-tls"; servers are "host:port".
  void AddRaw(std::string_view network, const std::vector<std::string>& servers);
  void AddSystem();
  void Add(std::shared_ptr<Upstream> upstream);

  // Resolver (the ctx of a dial only shortens the wait; the race runs on).
  util::Result<std::shared_ptr<Entry>> GetIP(const util::Done* ctx, std::string_view host) override;

  // The same with the concrete entry.
  util::Result<std::shared_ptr<CacheEntry>> Lookup(const util::Done* ctx, std::string_view host);
  // The resolvers in race order, as Upstream::String gives them.
  std::vector<std::string> Describe() const;

 private:
  struct Race;
  void runTask(const std::shared_ptr<Race>& race, const std::shared_ptr<Upstream>& upstream, const std::string& host);
  std::shared_ptr<CacheEntry> cached(const std::string& host);
  void store(const std::string& host, std::shared_ptr<CacheEntry> entry);

  const UpstreamOptions options_;
  std::vector<std::shared_ptr<Upstream>> resolvers_;

  std::mutex cache_mu_;
  std::map<std::string, std::shared_ptr<CacheEntry>, std::less<>> cache_;

  std::mutex races_mu_;
  std::vector<std::weak_ptr<Race>> races_;
  // Declared last: destroyed (joined) first, while everything the tasks use
  // still exists.
  util::TaskGroup tasks_;
};

// The resolver that the configuration describes: the override list (entries
// with the schemes udp, tcp, tls/dot, doh/https), otherwise the shuffled
// defaults unless system_only (without the plain ones if encrypted_only),
// and the system's resolver always last.
std::shared_ptr<DnsResolver> NewResolver(const std::vector<std::string>& overrides, bool system_only,
                                         bool encrypted_only, const UpstreamOptions& options = {});

}  // namespace tunlab::net::dns
