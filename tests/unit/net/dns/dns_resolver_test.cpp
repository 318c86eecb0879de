// The raced resolver: its resolver list, the address filter, cache entries,
// the race itself against local responders, and the dial function's use of
// it.
#include "net/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "net/dialer.h"
#include "net/dns/fake_dns.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace tunlab::net::dns {
namespace {

using testing::DnsReply;
using testing::FakeDnsServer;
using testing::FakeDohServer;
using testing::HttpReply;
using testing::HttpRequest;
using Transport = FakeDnsServer::Transport;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(NewResolver, ResolverListFromTheConfiguration) {
  struct Case {
    const char* name;
    Strings overrides;
    bool system_only, encrypted_only;
    Strings want;
  };
  const Case cases[] = {
      {"udp without port", {"udp://192.0.2.1"}, false, false, {"udp 192.0.2.1:53", "system"}},
      {"plain ports and IPv6",
       {"UDP://192.0.2.1:5353", "tcp://[2001:db8::1]", "tcp://192.0.2.2:0", "tcp://dns.example:"},
       false,
       false,
       {"udp 192.0.2.1:5353", "tcp [2001:db8::1]:53", "tcp 192.0.2.2:53", "tcp dns.example:53", "system"}},
      {"tls keeps the host as written",
       {"tls://192.0.2.3:853", "DoT://dns.example", "tls://[2001:db8::2]:853"},
       false,
       false,
       {"tcp-tls 192.0.2.3:853", "tcp-tls dns.example", "tcp-tls [2001:db8::2]:853", "system"}},
      {"doh becomes https",
       {"doh://dns.example/resolve?ct=json", "https://192.0.2.4:8443/dns-query"},
       false,
       false,
       {"doh https://dns.example/resolve?ct=json", "doh https://192.0.2.4:8443/dns-query", "system"}},
      {"bad entries skipped",
       {"ftp://192.0.2.1", "udp://192.0.2.5", "::", ""},
       false,
       false,
       {"udp 192.0.2.5:53", "system"}},
      {"overrides win over system-only", {"udp://192.0.2.1"}, true, false, {"udp 192.0.2.1:53", "system"}},
      {"plain overrides stay when encrypted-only", {"tcp://192.0.2.1"}, false, true, {"tcp 192.0.2.1:53", "system"}},
      {"system only", {}, true, false, {"system"}},
      {"system only, nothing usable", {"ftp://x"}, true, true, {"system"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewResolver(c.overrides, c.system_only, c.encrypted_only)->Describe(), c.want) << c.name;
  }
}

TEST(NewResolver, DefaultsAreShuffledWithTheSystemLast) {
  // Counts resolvers by the word before the first space; "system" has no space, so find gives npos
  // and the whole string is the key.
  auto kinds = [](const Strings& list) {
    std::map<std::string, int> out;
    for (const auto& r : list) ++out[r.substr(0, r.find(' '))];
    return out;
  };
  // A list in which no override is usable must behave like an empty one and bring in the defaults.
  for (const Strings& overrides : {Strings{}, Strings{"gopher://192.0.2.1", "no url at all"}}) {
    const auto all = NewResolver(overrides, false, false)->Describe();
    // 3 doh + 3 tcp-tls + 1 udp + 3 tcp + 1 system = 11. Encrypted-only drops the four plain ones
    // and leaves 7, the system resolver included.
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all.back(), "system");
    EXPECT_EQ(kinds(all),
              (std::map<std::string, int>{{"doh", 3}, {"tcp-tls", 3}, {"udp", 1}, {"tcp", 3}, {"system", 1}}));
    const auto encrypted = NewResolver(overrides, false, true)->Describe();
    EXPECT_EQ(kinds(encrypted), (std::map<std::string, int>{{"doh", 3}, {"tcp-tls", 3}, {"system", 1}}));
    EXPECT_EQ(encrypted.back(), "system");
  }
  const auto first = NewResolver({}, false, false)->Describe();
  bool differs = false;
  // One repeat of the same order could be chance, so up to 20 more lists are drawn and a single
  // different one is enough.
  for (int i = 0; i < 20 && !differs; ++i) differs = NewResolver({}, false, false)->Describe() != first;
  EXPECT_TRUE(differs) << "the defaults come in the same order every time";
}

TEST(DnsAddresses, FilterAndLiterals) {
  EXPECT_EQ(FilterIP({"127.0.0.1", "10.1.2.3", "100.64.0.1", "100.127.255.255", "172.16.0.1", "172.31.9.9",
                      "192.168.1.1", "8.7.198.46", "221.228.32.13", "203.98.7.65"}),
            Strings{});
  EXPECT_EQ(FilterIP({"100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1",
                      "8.7.198.47", "203.0.113.7"}),
            (Strings{"100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1",
                     "8.7.198.47", "203.0.113.7"}));
  EXPECT_TRUE(IsBlocked("46.82.174.69"));
  EXPECT_FALSE(IsBlocked("46.82.174.70"));

  // An empty result means "not an IPv4 literal". The mapped IPv6 forms count as IPv4: in
  // ::ffff:cb00:7107 the bytes cb, 00, 71 and 07 are 203, 0, 113 and 7. A missing part, a leading
  // zero or a leading space disqualifies the text.
  const std::pair<const char*, const char*> literals[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:cb00:7107", "203.0.113.7"},
      {"2001:db8::1", ""},
      {"203.0.113", ""},
      {"203.0.113.07", ""},
      {"svc.test", ""},
      {" 203.0.113.7", ""},
  };
  for (const auto& [in, want] : literals) EXPECT_EQ(IPv4Literal(in), want) << in;
}

TEST(DnsCacheEntry, FailuresRotateAndExpire) {
  // The last argument is the starting index, so 2 selects the third address and the first failure
  // has to wrap round to index 0.
  CacheEntry e({"203.0.113.1", "203.0.113.2", "203.0.113.3"}, Clock::now() + kEntryLifetime, 2);
  EXPECT_EQ(e.Addr(), "203.0.113.3");
  EXPECT_TRUE(e.Valid());
  e.Failed();
  EXPECT_EQ(e.Addr(), "203.0.113.1");
  e.Failed();
  EXPECT_EQ(e.Addr(), "203.0.113.2");
  EXPECT_TRUE(e.Valid());
  // The third failure ends the entry although its lifetime has hardly begun.
  e.Failed();
  EXPECT_FALSE(e.Valid());

  std::set<std::string> picked;
  // If the pick is uniform, the chance that 100 draws miss one of three addresses is about 3 *
  // (2/3)^100, far too small to make the test flaky.
  for (int i = 0; i < 100; ++i) {
    auto n = NewCacheEntry({"203.0.113.1", "203.0.113.2", "203.0.113.3"});
    EXPECT_TRUE(n->Valid());
    picked.insert(n->Addr());
  }
  EXPECT_EQ(picked.size(), 3u) << "the pick is not random";
}

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. Both sides
// of a before-and-after comparison carry that extra one, so it cancels out.
std::size_t countDir(const char* path) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}
std::size_t threads() { return tunlab::testing::ThreadCount(); }
std::size_t fds() { return countDir("/proc/self/fd"); }

// Waits up to `limit` for the process to be back at `threads_before`
// threads and `fds_before` descriptors.
bool settles(std::size_t threads_before, std::size_t fds_before, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // At or below the baseline is enough, since something unrelated may also have ended in the
    // meantime.
    if (threads() <= threads_before && fds() <= fds_before) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a limit that ran out during the sleep does not hide a
  // process that has settled.
  return threads() <= threads_before && fds() <= fds_before;
}

// Sockets that take connections or datagrams but never answer, without any
// thread behind them.
struct Blackholes {
  explicit Blackholes(std::size_t n_stream) {
    udp = Bound(SOCK_DGRAM, udp_port);
    for (std::size_t i = 0; i < n_stream; ++i) {
      int port = 0;
      // The kernel completes handshakes for a listening socket up to its backlog, so clients
      // connect although nobody calls accept, and then wait for a reply in vain.
      const int fd = Bound(SOCK_STREAM, port);
      ::listen(fd, 16);
      stream.push_back(fd);
      stream_ports.push_back(port);
    }
  }
  ~Blackholes() {
    ::close(udp);
    for (int fd : stream) ::close(fd);
  }
  // Opens a loopback socket on a port the kernel picks and writes that port to the reference. The
  // caller owns the descriptor and has to call listen itself for a stream socket.
  static int Bound(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
  }
  std::string Stream(std::size_t i) const { return "127.0.0.1:" + std::to_string(stream_ports[i]); }
  std::string Udp() const { return "127.0.0.1:" + std::to_string(udp_port); }

  int udp = -1, udp_port = 0;
  std::vector<int> stream;
  std::vector<int> stream_ports;
};

class DnsRace : public ::testing::Test {
 protected:
  // The declaration order matters, because each member is built from the ones above it: the
  // directory gives the path, ca_ writes the certificate there, and options_ passes the same path
  // to the resolvers.
  tunlab::testing::TempDir dir_;
  std::string ca_file_ = dir_ / "ca.pem";
  testing::TestCa ca_{ca_file_};
  UpstreamOptions options_{ca_file_};

  // Captures by value, because the handler runs later on the server's own threads, when the list
  // passed in may be gone. The same addresses come back for whatever name is asked.
  static FakeDnsServer::Handler answer(const Strings& a, std::chrono::milliseconds delay = 0ms) {
    return [=](const std::string&) { return DnsReply{a, DnsReply::Kind::kAnswer, delay}; };
  }
};

TEST_F(DnsRace, PrivateAndBlockedAnswersDoNotWin) {
  FakeDnsServer bad(Transport::kUdp, answer({"127.0.0.1", "10.1.2.3", "8.7.198.46"}));
  FakeDnsServer good(Transport::kTcp, answer({"203.0.113.9", "192.168.0.1"}));
  DnsResolver r(options_);
  r.AddRaw("udp", {bad.Address()});
  r.AddRaw("tcp", {good.Address()});
  auto e = r.Lookup(nullptr, "svc.test");
  ASSERT_TRUE(e) << e.Err().Text();
  // The private address is also removed from the winning answer. The reply of the first server has
  // nothing left after the filter, so it counts as no answer and the race goes on to the second.
  EXPECT_EQ((*e)->List(), Strings{"203.0.113.9"});
  EXPECT_EQ(bad.Queries(), 1);
  EXPECT_EQ(good.Queries(), 1);
}

TEST_F(DnsRace, LiteralsAndTheCache) {
  FakeDnsServer server(Transport::kUdp, answer({"203.0.113.1", "203.0.113.2"}));
  DnsResolver r(options_);
  r.AddRaw("udp", {server.Address()});

  for (const char* literal : {"203.0.113.7", "::ffff:203.0.113.7", "127.0.0.1"}) {
    auto e = r.Lookup(nullptr, literal);
    ASSERT_TRUE(e) << literal;
    EXPECT_EQ((*e)->List(), Strings{IPv4Literal(literal)});
    // Comparing the pointers shows that the second lookup returned the same entry and not an equal
    // copy.
    EXPECT_EQ(r.Lookup(nullptr, literal)->get(), e->get()) << literal << " is not cached";
  }
  EXPECT_EQ(server.Queries(), 0);

  auto first = r.Lookup(nullptr, "svc.test");
  ASSERT_TRUE(first) << first.Err().Text();
  EXPECT_EQ(r.Lookup(nullptr, "svc.test")->get(), first->get());
  EXPECT_EQ(server.Queries(), 1);
  // The cache is per host exactly as asked.
  ASSERT_TRUE(r.Lookup(nullptr, "SVC.test"));
  EXPECT_EQ(server.Queries(), 2);

  // Through the dialler's interface: three failed connections later the
  // host is looked up afresh.
  auto entry = r.GetIP(nullptr, "svc.test");
  ASSERT_TRUE(entry);
  const std::string a = (*entry)->Addr();
  (*entry)->Failed();
  // The entry has two addresses, so one failure must move on to the other.
  EXPECT_NE((*entry)->Addr(), a);
  (*entry)->Failed();
  // Two failures have used up both addresses, yet the entry is still served: the limit is three
  // failures, not the length of the list.
  EXPECT_EQ(r.Lookup(nullptr, "svc.test")->get(), first->get());
  (*entry)->Failed();
  auto fresh = r.Lookup(nullptr, "svc.test");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_TRUE((*fresh)->Valid());
  EXPECT_EQ(server.Queries(), 3);
}

TEST_F(DnsRace, StaggeredStartsAndTheFirstAnswerWins) {
  // A slow first resolver loses to a fast one started 100 ms later.
  FakeDnsServer slow(Transport::kTcp, answer({"203.0.113.1"}, 600ms));
  FakeDohServer fast([](const HttpRequest&) {
    return HttpReply{200, "OK", R"({"Status":0,"Answer":[{"type":1,"data":"203.0.113.2"}]})"};
  });
  FakeDnsServer never(Transport::kUdp, answer({"203.0.113.3"}));
  {
    // Timeline: TCP starts at 0 ms and would answer at 600 ms, DoH starts at 100 ms and answers at
    // once, UDP would start at 200 ms and must not be reached.
    DnsResolver r(options_);
    r.AddRaw("tcp", {slow.Address()});
    r.AddDoHJson({"http://" + fast.Address() + "/dns-query"});
    r.AddRaw("udp", {never.Address()});
    const auto start = Clock::now();
    auto e = r.Lookup(nullptr, "svc.test");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(e) << e.Err().Text();
    EXPECT_EQ((*e)->List(), Strings{"203.0.113.2"});
    EXPECT_GE(took, 100ms);
    // Below the 600 ms delay of the slow server, so the wait cannot have been for its answer.
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(slow.Queries(), 1);
    EXPECT_EQ(fast.Queries(), 1);
  }
  // An answer within the first 100 ms ends the race before the next start.
  EXPECT_EQ(never.Queries(), 0);
  const std::size_t threads_before = threads(), fds_before = fds();
  DnsResolver r(options_);
  // The order is now reversed: UDP starts first and answers at once, so the TCP start due at 100
  // ms must be dropped.
  r.AddRaw("udp", {never.Address()});
  r.AddRaw("tcp", {slow.Address()});
  auto e = r.Lookup(nullptr, "svc.test");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->List(), Strings{"203.0.113.3"});
  // Once the race has left nothing running, no later start can still come.
  ASSERT_TRUE(settles(threads_before, fds_before, 2s));
  EXPECT_EQ(slow.Queries(), 1);  // only from the first race
}

TEST_F(DnsRace, NoAnswerWithinTheLimitLeavesNothingBehind) {
  // One silent stream socket each for TCP, TLS and DoH; the UDP one comes with every Blackholes.
  Blackholes holes(3);
  DnsResolver r(options_);
  r.AddRaw("udp", {holes.Udp()});
  r.AddRaw("tcp", {holes.Stream(0)});
  r.AddRaw("tcp-tls", {holes.Stream(1)});
  r.AddDoHJson({"http://" + holes.Stream(2) + "/dns-query"});
  ASSERT_FALSE(r.Lookup(nullptr, "warm-up.test"));  // libraries' one-time set-up
  ASSERT_TRUE(settles(threads(), fds(), 1s));

  const std::size_t threads_before = threads(), fds_before = fds();
  const auto start = Clock::now();
  auto e = r.Lookup(nullptr, "svc.test");
  const auto took = Clock::now() - start;
  EXPECT_EQ(e.Err().Text(), "no response");
  // The race has a limit of 2 s. The lower bound allows 10 ms for timer differences, the upper one
  // half a second for scheduling.
  EXPECT_GE(took, 1990ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(settles(threads_before, fds_before, 300ms)) << "threads " << threads() << " (before " << threads_before
                                                          << "), fds " << fds() << " (before " << fds_before << ")";
}

TEST_F(DnsRace, LosersAreCancelledWhenTheRaceEnds) {
  Blackholes holes(2);
  FakeDnsServer good(Transport::kUdp, answer({"203.0.113.5"}));
  DnsResolver r(options_);
  // Both silent resolvers are listed ahead of the good one, so with 100 ms between starts they are
  // already running when it is asked at about 200 ms.
  r.AddRaw("tcp", {holes.Stream(0)});
  r.AddDoHJson({"http://" + holes.Stream(1) + "/dns-query"});
  r.AddRaw("udp", {good.Address()});
  // Uses another host name, so the lookup measured below cannot be answered from the cache.
  ASSERT_TRUE(r.Lookup(nullptr, "warm-up.test"));
  ASSERT_TRUE(settles(threads(), fds(), 1s));

  const std::size_t threads_before = threads(), fds_before = fds();
  auto e = r.Lookup(nullptr, "svc.test");
  ASSERT_TRUE(e) << e.Err().Text();
  // The two hanging exchanges would last 2 s more if nothing ended them.
  EXPECT_TRUE(settles(threads_before, fds_before, 300ms)) << "threads " << threads() << " (before " << threads_before
                                                          << "), fds " << fds() << " (before " << fds_before << ")";
}

TEST(DnsDial, WithoutAnAnswerTheDialUsesTheSystem) {
  // Zero stream sockets: just the silent UDP one is needed.
  Blackholes holes(0);
  int port = 0;
  const int listener = Blackholes::Bound(SOCK_STREAM, port);
  ::listen(listener, 4);

  config::Config cfg;
  cfg.ApiTimeout = 5;
  // The silent server gives nothing; the system's answer for localhost is a
  // private address and does not count: the dial falls back to the name.
  cfg.ApiDnsOverride = Strings{"udp://" + holes.Udp()};
  auto dialer = GetApiDialContextFn(cfg);
  const auto start = Clock::now();
  auto fd = dialer->DialContext(nullptr, "tcp", "localhost:" + std::to_string(port));
  ASSERT_TRUE(fd) << fd.Err().Text();
  // A faster dial would mean that the resolver accepted the loopback answer instead of waiting out
  // its limit.
  EXPECT_GE(Clock::now() - start, 1990ms);
  ::close(*fd);
  ::close(listener);
}

}  // namespace
}  // namespace tunlab::net::dns
