// The upstream kinds on their own: the wire format, the JSON answers, the
// DoH request, and each transport against a local responder, including the
// answers that must count as none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <random>

#include "net/dns/doh_json.h"
#include "net/dns/fake_dns.h"
#include "net/dns/raw.h"
#include "testing/temp_dir.h"

namespace tunlab::net::dns {
namespace {

using testing::DnsReply;
using testing::FakeDnsServer;
using testing::FakeDohServer;
using testing::HttpReply;
using testing::HttpRequest;
using Kind = DnsReply::Kind;
using Transport = FakeDnsServer::Transport;
using Strings = std::vector<std::string>;

// Goes by the vector's length, so zero bytes inside a message are kept.
std::string toString(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(DnsWire, QueryAndAnswerDecoding) {
  auto query = BuildQuery("svc.test", 0x1234);
  ASSERT_TRUE(query) << query.Err().Text();
  const std::string q = toString(*query);
  EXPECT_EQ(q.substr(0, 4), std::string("\x12\x34\x01\x00", 4));  // id, RD set
  EXPECT_NE(q.find("\x03svc\x04test\x00\x00\x01\x00\x01", 0, 14), std::string::npos);
  // A final dot is not doubled.
  EXPECT_EQ(toString(*BuildQuery("svc.test.", 0x1234)), q);

  auto decode = [](const std::string& wire, std::uint16_t id = 0x1234) {
    return DecodeAnswer(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), id);
  };
  auto ok = decode(testing::BuildResponse(q, {"203.0.113.7", "198.51.100.2"}));
  ASSERT_TRUE(ok) << ok.Err().Text();
  EXPECT_EQ(*ok, (Strings{"203.0.113.7", "198.51.100.2"}));

  EXPECT_EQ(decode(testing::BuildResponse(q, {})).Err().Text(), "no response");
  EXPECT_FALSE(decode(testing::BuildResponse(q, {"203.0.113.7"}, false, 1)));  // other id
  EXPECT_FALSE(decode(testing::BuildResponse(q, {"203.0.113.7"}, true)));      // truncated
  EXPECT_FALSE(decode(q));                                                     // a query, not a response
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode(std::string("\x12\x34\x81\x80\x00\x01\x00\x05", 8)));  // counts past the end
}

TEST(DnsWire, NamesThatCannotBeEncodedAreRefused) {
  // A DNS label holds at most 63 bytes, so 64 is the first length that has to be refused.
  const std::string long_label(64, 'a');
  auto err = BuildQuery(long_label + ".test", 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.Err().Text(), "invalid query name \"" + long_label + ".test\"");
  // Two dots in a row make an empty label, which only the root may be.
  EXPECT_FALSE(BuildQuery("a..test", 1));
}

// Random and mutated bytes must never crash the decoders.
TEST(DnsWire, DecodersSurviveRandomInput) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string valid = testing::BuildResponse(toString(*BuildQuery("svc.test", 9)), {"203.0.113.7"});
  const std::string json = R"({"Status":0,"Answer":[{"name":"a","type":1,"TTL":5,"data":"203.0.113.7"}]})";
  for (int i = 0; i < 20000; ++i) {
    std::string wire = valid, text = json;
    // Every fourth round decodes pure noise of 0 to 199 bytes and leaves the JSON valid. The other
    // rounds damage good input, which gets further into the decoders.
    if (i % 4 == 0) {
      wire.assign(rng() % 200, '\0');
      for (auto& c : wire) c = static_cast<char>(rng());
    } else {
      // The bound is drawn again on each pass: the first change always happens, further ones are
      // less and less likely, and there are four at most.
      for (int m = 0; m < 1 + static_cast<int>(rng() % 4); ++m) {
        wire[rng() % wire.size()] = static_cast<char>(rng());
        text[rng() % text.size()] = static_cast<char>(rng());
      }
      // Cutting comes after the changes because it can leave wire empty, and the index above takes
      // a remainder by its size.
      if (rng() % 3 == 0) wire.resize(rng() % wire.size());
    }
    (void)DecodeAnswer(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), 9);
    (void)DecodeDohJson(text);
  }
}

TEST(DohJson, AnswerDecoding) {
  const std::string deep = R"({"Status":0,"Answer":[{"type":1,"data":"203.0.113.7","name":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}]}";
  struct Case {
    const char* name;
    const char* body;
    Strings want;
    const char* error;  // null: want holds the answer
  };
  const Case cases[] = {
      {"A records only",
       R"({"Status":0,"Answer":[{"name":"x.","type":5,"TTL":1,"data":"y."},
         {"name":"y.","type":1,"TTL":1,"data":"203.0.113.7"},{"type":1,"data":"not an ip"},
         {"type":28,"data":"2001:db8::1"},{"type":1,"data":"::ffff:198.51.100.9"}]})",
       {"203.0.113.7", "198.51.100.9"},
       nullptr},
      {"keys in any case", R"({"status":0,"answer":[{"TYPE":1,"Data":"203.0.113.7"}]})", {"203.0.113.7"}, nullptr},
      {"NXDOMAIN", R"({"Status":3,"Answer":[{"type":1,"data":"203.0.113.7"}]})", {}, "no response"},
      {"empty answer", R"({"Status":0,"Answer":[]})", {}, "no response"},
      {"no answer", R"({"Status":0})", {}, "no response"},
      {"no A record", R"({"Status":0,"Answer":[{"type":5,"data":"y."}]})", {}, "no response"},
      {"not JSON", "<html>", {}, "decode DoH response: not a JSON object"},
      {"Status of the wrong type", R"({"Status":"0","Answer":[]})", {}, "decode DoH response: bad Status"},
      {"record of the wrong type",
       R"({"Status":0,"Answer":[{"type":"1","data":"203.0.113.7"}]})",
       {},
       "decode DoH response: bad answer record"},
      {"deeply nested", deep.c_str(), {}, "decode DoH response: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDohJson(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.Err().Text(), c.error) << c.name;
    }
  }
}

TEST(DohJson, PunycodeAndRequestUrl) {
  // Each pair is the input and the expected name. The first also shows that surrounding blanks are
  // trimmed and upper case is folded before encoding.
  const std::pair<const char*, const char*> names[] = {
      {"  Bücher.example\t", "xn--bcher-kva.example"},
      {"faß.example", "fass.example"},  // transitional processing
      {"API.Example.COM", "api.example.com"},
      {"under_score.example", "under_score.example"},  // no STD3 rules
      {"xn--a.example", "xn--a.example"},              // fails: kept as given
  };
  for (const auto& [in, want] : names) EXPECT_EQ(Punycode(in), want) << in;

  // The old name parameter is replaced, not repeated, and the parameters come out sorted by key:
  // ct, name, type, z.
  EXPECT_EQ(DohRequestUrl("https://192.0.2.1/resolve?z=1&ct=application%2Fdns-json&name=old", "Bücher.example"),
            "https://192.0.2.1/resolve?ct=application%2Fdns-json&name=xn--bcher-kva.example&type=A&z=1");
  EXPECT_EQ(DohRequestUrl("https://192.0.2.1:8443/dns-query", "a.test"),
            "https://192.0.2.1:8443/dns-query?name=a.test&type=A");
  // An empty string is how a bad URL is reported.
  EXPECT_EQ(DohRequestUrl("not a url", "a.test"), "");
}

// One lookup through an upstream under a fresh race context.
util::Result<Strings> ask(Upstream& up, const std::string& host = "svc.test",
                          std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  // The deadline runs from this call, so each lookup has its full limit.
  RaceContext ctx(Clock::now() + limit);
  return up.GetIP(ctx, host);
}

class DnsTransports : public ::testing::Test {
 protected:
  tunlab::testing::TempDir dir_;
  std::string ca_file_ = dir_ / "ca.pem";
  testing::TestCa ca_{ca_file_};
  UpstreamOptions options_{ca_file_};
};

TEST_F(DnsTransports, EveryKindResolves) {
  auto handler = [](const std::string& name) {
    return DnsReply{name == "svc.test." ? Strings{"203.0.113.7", "10.0.0.1"} : Strings{}};
  };
  FakeDnsServer udp(Transport::kUdp, handler), tcp(Transport::kTcp, handler),
      tls(Transport::kTls, handler, ca_.ServerCtx());
  const struct {
    const char* network;
    const FakeDnsServer& server;
  } raws[] = {{"udp", udp}, {"tcp", tcp}, {"tcp-tls", tls}};
  for (const auto& r : raws) {
    RawResolver up(r.network, r.server.Address(), options_);
    auto got = ask(up);
    ASSERT_TRUE(got) << r.network << ": " << got.Err().Text();
    // Filtering is the race's business, not the transport's.
    EXPECT_EQ(*got, (Strings{"203.0.113.7", "10.0.0.1"})) << r.network;
    EXPECT_EQ(r.server.Queries(), 1) << r.network;
  }

  auto doh_handler = [](const HttpRequest&) {
    return HttpReply{200, "OK",
                     R"({"Status":0,"Answer":[{"name":"svc.test.","type":1,"TTL":60,"data":"203.0.113.8"}]})"};
  };
  FakeDohServer http(doh_handler), https(doh_handler, ca_.ServerCtx());
  for (const auto& url :
       {"http://" + http.Address() + "/resolve?ct=json", "https://" + https.Address() + "/dns-query"}) {
    DohJsonResolver up(url, options_);
    auto got = ask(up, "Svc.Test");
    ASSERT_TRUE(got) << url << ": " << got.Err().Text();
    EXPECT_EQ(*got, Strings{"203.0.113.8"});
  }
  HttpRequest req = http.Last();
  EXPECT_EQ(req.target, "/resolve?ct=json&name=svc.test&type=A");
  EXPECT_EQ(req.headers["accept"], "application/dns-json");
  EXPECT_EQ(req.headers["user-agent"], "OrvexFrp launcher-doh/0v0");
}

TEST_F(DnsTransports, BadAnswersCountAsNone) {
  for (Kind kind : {Kind::kGarbage, Kind::kWrongId, Kind::kTruncated, Kind::kOversized}) {
    auto handler = [kind](const std::string&) { return DnsReply{{"203.0.113.7"}, kind}; };
    FakeDnsServer udp(Transport::kUdp, handler), tcp(Transport::kTcp, handler);
    for (const auto* server : {&udp, &tcp}) {
      // Over TCP a long answer is simply long.
      if (kind == Kind::kOversized && server == &tcp) continue;
      RawResolver up(server == &udp ? "udp" : "tcp", server->Address(), options_);
      EXPECT_FALSE(ask(up)) << static_cast<int>(kind);
      EXPECT_EQ(server->Queries(), 1);
    }
  }
  // An unknown certificate ends a TLS exchange.
  FakeDnsServer tls(
      Transport::kTls, [](const std::string&) { return DnsReply{{"203.0.113.7"}}; }, ca_.ServerCtx());
  RawResolver untrusted("tcp-tls", tls.Address(), UpstreamOptions{});
  EXPECT_FALSE(ask(untrusted));
  // The certificate must name the address dialled.
  RawResolver wrong_name("tcp-tls", "localhost:" + std::to_string(tls.Port()), options_);
  EXPECT_FALSE(ask(wrong_name));

  const struct {
    HttpReply reply;
    const char* error;
  } http_cases[] = {
      {{404, "Not Found", "{}"}, "DoH HTTP status: 404 Not Found"},
      {{200, "OK", R"({"Status":3,"Answer":[{"type":1,"data":"203.0.113.7"}]})"}, "no response"},
      {{200, "OK", std::string(kMaxDohBody + 1, ' ')}, "DoH: response too large"},
  };
  for (const auto& c : http_cases) {
    FakeDohServer http([&](const HttpRequest&) { return c.reply; });
    DohJsonResolver up("http://" + http.Address() + "/dns-query", options_);
    EXPECT_EQ(ask(up).Err().Text(), c.error);
  }
}

TEST_F(DnsTransports, LimitsAndCancellation) {
  // Nothing listens: refused at once. A silent server: the race's limit.
  FakeDnsServer silent_udp(Transport::kUdp, [](const std::string&) { return DnsReply{{}, Kind::kSilent}; });
  FakeDnsServer silent_tcp(Transport::kTcp, [](const std::string&) { return DnsReply{{}, Kind::kSilent}; });
  FakeDohServer silent_doh([](const HttpRequest&) {
    HttpReply r;
    r.silent = true;
    return r;
  });
  RawResolver udp("udp", silent_udp.Address(), options_), tcp("tcp", silent_tcp.Address(), options_);
  DohJsonResolver doh("http://" + silent_doh.Address() + "/dns-query", options_);
  for (Upstream* up : std::initializer_list<Upstream*>{&udp, &tcp, &doh}) {
    const auto start = Clock::now();
    auto got = ask(*up, "svc.test", std::chrono::milliseconds(300));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(got) << up->String();
    EXPECT_GE(took, std::chrono::milliseconds(290)) << up->String();
    EXPECT_LT(took, std::chrono::milliseconds(800)) << up->String();
  }

  // Cancelling the race ends a waiting exchange at once.
  RaceContext ctx(Clock::now() + std::chrono::seconds(5));
  util::Result<Strings> got = util::Error::New("not run");
  const auto start = Clock::now();
  std::thread t([&] { got = tcp.GetIP(ctx, "svc.test"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(got.Err().Text(), "tcp " + silent_tcp.Address() + ": context canceled");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600));
}

TEST(DnsConnect, ConnectAttemptsAreLimitedTo200ms) {
  // A listener whose queue is full drops further connection attempts, which
  // then hang until the client gives up.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t l = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Non-blocking: the connection completes (or not) in the listener's backlog.
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  RawResolver tcp("tcp", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), UpstreamOptions{});
  const auto start = Clock::now();
  auto got = ask(tcp, "svc.test", std::chrono::seconds(2));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.Err().Text().find("i/o timeout"), std::string::npos) << got.Err().Text();
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(600));
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

}  // namespace
}  // namespace tunlab::net::dns
