// The raced resolver: the race, the cache and its entries, the address
// filter, and the resolver list the configuration describes.
#include "net/dns/dns_resolver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <random>

#include "metrics/counters.h"
#include "net/dns/doh_json.h"
#include "net/dns/raw.h"
#include "util/host_port.h"
#include "util/url.h"

namespace tunlab::net::dns {

namespace {

// Turns host names into cached IPv4 entries by racing several upstream resolvers. A lookup tries
// the cache, then an address literal, and then starts one task per upstream, the tasks sharing a
// Race whose mutex guards the winner slot. The first task with usable addresses caches its entry
// and fills the slot, which wakes the lookup. Tasks hold the race by shared pointer, so they may
// outlast the lookup that began them, and the destructor waits for them. NewResolver assembles the
// upstream list before any lookup, because that list is read without a lock.
std::mutex rng_mu;
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Needs n of at least 1: for 0 the upper bound n - 1 would wrap to the largest size_t. The lock is
// there because each draw changes the generator, and race tasks draw from several threads.
std::size_t randomIndex(std::size_t n) {
  std::lock_guard lock(rng_mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng());
}

std::uint32_t parseV4(std::string_view ip) {
  in_addr a{};
  const std::string s(ip);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

struct Prefix {
  std::uint32_t net;
  int bits;
};
// The casts come before the shifts because 192 << 24 does not fit a signed int. v4(192, 168, 0, 0)
// is 0xC0A80000.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}
constexpr std::array<Prefix, 5> kPrivate = {{
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 168, 0, 0), 16},
}};

// Addresses that some networks hand out in place of the real ones.
constexpr std::array<std::string_view, 32> kBlocked = {
    "8.7.198.46",     "46.82.174.69",  "93.46.8.90",   "59.24.3.174",     "185.244.106.2", "46.38.24.209",
    "46.20.126.252",  "61.54.28.6",    "89.31.55.106", "122.218.101.190", "123.50.49.171", "173.201.216.6",
    "208.109.138.55", "4.36.66.178",   "64.33.88.161", "203.161.230.171", "8.7.198.45",    "59.24.3.173",
    "243.185.187.39", "203.98.7.65",   "23.89.5.60",   "49.2.123.56",     "54.76.135.1",   "77.4.7.92",
    "118.5.49.6",     "188.5.4.96",    "189.163.17.5", "197.4.4.12",      "249.129.46.48", "253.157.14.165",
    "183.192.65.101", "221.228.32.13",
};

bool isPrivate(std::uint32_t ip) {
  return std::any_of(kPrivate.begin(), kPrivate.end(), [&](const Prefix& p) {
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - p.bits);
    return (ip & mask) == p.net;
  });
}

}  // namespace

// --- entries ---

CacheEntry::CacheEntry(std::vector<std::string> list, Clock::time_point expire, std::size_t picked)
    : ListEntry(std::move(list), picked), expire_(expire) {}

// Three failures use up the 30 minutes of a fresh entry; Valid then turns false and the next
// lookup of the host races again.
void CacheEntry::failedLocked() { expire_ -= kFailurePenalty; }

bool CacheEntry::Valid() const {
  std::lock_guard lock(mu_);
  return expire_ > Clock::now();
}

std::shared_ptr<CacheEntry> NewCacheEntry(std::vector<std::string> list) {
  // Drawn before the list is moved into the entry, while its size can still be relied on.
  const std::size_t picked = randomIndex(list.size());
  return std::make_shared<CacheEntry>(std::move(list), Clock::now() + kEntryLifetime, picked);
}

// --- addresses ---

bool IsBlocked(std::string_view ip) {
  // Compared in dotted form, so the IPv4-mapped spelling of a listed address matches too.
  const std::string canon = IPv4Literal(ip);
  return std::find(kBlocked.begin(), kBlocked.end(), canon) != kBlocked.end();
}

std::vector<std::string> FilterIP(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& ip : list) {
    const std::string canon = IPv4Literal(ip);
    // The emptiness test must come first, as the other two expect a dotted address. IPv6 addresses
    // fall out here as well; what remains keeps its order and is written in dotted form.
    if (canon.empty() || isPrivate(parseV4(canon)) || IsBlocked(canon)) continue;
    out.push_back(canon);
  }
  return out;
}

std::string IPv4Literal(std::string_view text) {
  const std::string s(text);
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  return {};
}

// --- the race ---

// One lookup: its context and the single slot that decides the winner.
struct DnsResolver::Race {
  explicit Race(Clock::time_point deadline) : ctx(deadline) {}
  RaceContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and set at most once; null while no task has won.
  std::shared_ptr<CacheEntry> winner;
};

DnsResolver::DnsResolver(UpstreamOptions options) : options_(std::move(options)) {}

DnsResolver::~DnsResolver() {
  {
    std::lock_guard lock(races_mu_);
    // Cancelling comes before the wait so that tasks watching their context can stop early. A weak
    // pointer that no longer locks belongs to a race nobody holds any more.
    for (auto& weak : races_) {
      if (auto race = weak.lock()) race->ctx.Cancel();
    }
  }
  tasks_.Wait();
}

void DnsResolver::AddDoHJson(const std::vector<std::string>& servers) {
  for (const auto& s : servers) Add(std::make_shared<DohJsonResolver>(s, options_));
}

void DnsResolver::AddRaw(std::string_view network, const std::vector<std::string>& servers) {
  for (const auto& s : servers) Add(std::make_shared<RawResolver>(std::string(network), s, options_));
}

void DnsResolver::AddSystem() { Add(std::make_shared<SystemUpstream>()); }

void DnsResolver::Add(std::shared_ptr<Upstream> upstream) { resolvers_.push_back(std::move(upstream)); }

std::vector<std::string> DnsResolver::Describe() const {
  std::vector<std::string> out;
  for (const auto& r : resolvers_) out.push_back(r->String());
  return out;
}

std::shared_ptr<CacheEntry> DnsResolver::cached(const std::string& host) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(host);
  // May return an expired entry; Lookup checks Valid itself.
  return it == cache_.end() ? nullptr : it->second;
}

void DnsResolver::store(const std::string& host, std::shared_ptr<CacheEntry> entry) {
  std::lock_guard lock(cache_mu_);
  // Replaces an older entry for the host. Callers still holding the old one keep it alive through
  // their own shared pointer.
  cache_[host] = std::move(entry);
}

util::Result<std::shared_ptr<Entry>> DnsResolver::GetIP(const util::Done* ctx, std::string_view host) {
  auto entry = Lookup(ctx, host);
  if (!entry) return entry.Err();
  return std::shared_ptr<Entry>(std::move(*entry));
}

util::Result<std::shared_ptr<CacheEntry>> DnsResolver::Lookup(const util::Done* ctx, std::string_view host_view) {
  const std::string host(host_view);
  if (auto entry = cached(host); entry && entry->Valid()) return entry;
  if (auto ip = IPv4Literal(host); !ip.empty()) {
    auto entry = NewCacheEntry({ip});
    store(host, entry);
    return entry;
  }

  const auto start = Clock::now();
  auto race = std::make_shared<Race>(start + kRaceLimit);
  {
    std::lock_guard lock(races_mu_);
    std::erase_if(races_, [](const auto& w) { return w.expired(); });
    races_.push_back(race);
  }

  // Waits for a winner until `until`; a closed dial context ends the wait.
  auto waitWinner = [&](Clock::time_point until) {
    util::Done::Watch watch(ctx, race->mu, race->cv);
    std::unique_lock lock(race->mu);
    race->cv.wait_until(lock, until, [&] { return race->winner || util::ContextEnded(ctx); });
    return race->winner;
  };

  std::shared_ptr<CacheEntry> winner;
  std::size_t started = 0;
  util::Error refused;  // an upstream the system had no thread for is skipped
  for (std::size_t i = 0; i < resolvers_.size() && !winner; ++i) {
    if (Clock::now() >= race->ctx.Deadline() || util::ContextEnded(ctx)) break;
    auto upstream = resolvers_[i];
    if (util::Error err = tasks_.Go([this, race, upstream, host] { runTask(race, upstream, host); })) {
      refused = std::move(err);
      continue;
    }
    ++started;
    winner = waitWinner(std::min(Clock::now() + kRaceStagger, race->ctx.Deadline()));
  }
  if (!winner && started > 0) winner = waitWinner(race->ctx.Deadline());
  race->ctx.Cancel();
  if (!winner) return started == 0 && refused ? refused : NoResponseError();
  return winner;
}

void DnsResolver::runTask(const std::shared_ptr<Race>& race, const std::shared_ptr<Upstream>& upstream,
                          const std::string& host) {
  auto list = upstream->GetIP(race->ctx, host);
  auto usable = list ? FilterIP(*list) : std::vector<std::string>();
  metrics::CountDnsLookup(upstream->String(), !list ? "error" : usable.empty() ? "unusable" : "ok");
  if (usable.empty()) return;
  auto entry = NewCacheEntry(std::move(usable));
  {
    std::lock_guard lock(race->mu);
    if (race->winner) return;  // another resolver was first
    // Stored before the lookup sees it, so the next one finds it cached.
    store(host, entry);
    race->winner = entry;
  }
  race->cv.notify_all();
  race->ctx.Cancel();
}

// --- configuration ---

namespace {

// The parts of an override URL that matter here.
struct OverrideUrl {
  std::string scheme;    // lower case
  std::string hostname;  // without brackets
  std::string host;      // as written, port included
  std::string port;
  std::string https;  // the URL with the scheme https
};

bool parseOverride(const std::string& text, OverrideUrl& out) {
  auto u = util::ParseUrl(text);
  if (!u) return false;
  out.scheme = u->scheme;
  out.hostname = u->host;
  out.host = u->UrlHost();
  out.port = u->port;
  if (!out.port.empty()) out.host += ":" + out.port;
  out.https = util::WithScheme(text, "https");
  return !out.scheme.empty() && !out.hostname.empty();
}

std::string plainAddress(const OverrideUrl& u) {
  std::string port = u.port;
  const bool numeric = !port.empty() &&
                       std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The order matters: only one to five digits reach std::stoi, so it can neither throw nor
  // overflow. A missing port or port 0 becomes 53.
  if (!numeric || port.size() > 5 || std::stoi(port) == 0) port = "53";
  return util::JoinHostPort(u.hostname, port);
}

const std::vector<std::string> kDefaultDoH = {
    "https://1.1.1.1/dns-query",
    "https://8.8.8.8/resolve",
    "https://cloudflare-dns.com/dns-query",
};
// The servers in these lists go to RawResolver as written, without plainAddress, so each must
// carry its port.
const std::vector<std::string> kDefaultDoT = {"1.1.1.1:853", "8.8.8.8:853", "9.9.9.9:853"};
const std::vector<std::string> kDefaultUdp = {"8.8.4.4:53"};
const std::vector<std::string> kDefaultTcp = {"1.0.0.1:53", "9.9.9.9:53", "208.67.222.222:5353"};

}  // namespace

std::shared_ptr<DnsResolver> NewResolver(const std::vector<std::string>& overrides, bool system_only,
                                         bool encrypted_only, const UpstreamOptions& options) {
  auto r = std::make_shared<DnsResolver>(options);
  std::vector<std::shared_ptr<Upstream>> list;
  for (const auto& text : overrides) {
    OverrideUrl u;
    if (!parseOverride(text, u)) continue;
    if (u.scheme == "udp" || u.scheme == "tcp") {
      list.push_back(std::make_shared<RawResolver>(u.scheme, plainAddress(u), options));
    } else if (u.scheme == "tls" || u.scheme == "dot") {
      list.push_back(std::make_shared<RawResolver>("tcp-tls", u.host, options));
    } else if ((u.scheme == "doh" || u.scheme == "https") && !u.https.empty()) {
      list.push_back(std::make_shared<DohJsonResolver>(u.https, options));
    }
  }
  if (list.empty() && !system_only) {
    for (const auto& s : kDefaultDoH) list.push_back(std::make_shared<DohJsonResolver>(s, options));
    for (const auto& s : kDefaultDoT) list.push_back(std::make_shared<RawResolver>("tcp-tls", s, options));
    if (!encrypted_only) {
      for (const auto& s : kDefaultUdp) list.push_back(std::make_shared<RawResolver>("udp", s, options));
      for (const auto& s : kDefaultTcp) list.push_back(std::make_shared<RawResolver>("tcp", s, options));
    }
    std::lock_guard lock(rng_mu);
    std::shuffle(list.begin(), list.end(), rng());
  }
  for (auto& upstream : list) r->Add(std::move(upstream));
  r->AddSystem();
  return r;
}

}  // namespace tunlab::net::dns
