/*
 * Checks how ApiDialer turns a host and port into a connected socket, using loopback sockets and a
 * scripted resolver. The fake resolver hands out one shared entry and logs the hosts it is asked
 * for, so a test can see which address was dialled and whether the dialer reported it as failed.
 * The first test walks through success, refusal, fallback to the system and bad arguments; the
 * second cancels a connect that is under way.
 */
#include "net/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/ports.h"

namespace tunlab::net {
namespace {

class FakeEntry : public dns::Entry {
 public:
  explicit FakeEntry(std::string ip) : ip_(std::move(ip)) {}
  std::string Addr() const override { return ip_; }
  void Failed() override { ++failed; }
  int failed = 0;

 private:
  std::string ip_;
};

class FakeResolver : public dns::Resolver {
 public:
  util::Result<std::shared_ptr<dns::Entry>> GetIP(const util::Done*, std::string_view host) override {
    asked.emplace_back(host);
    // A null entry stands for a resolver without an answer; tests switch between the two cases by
    // setting or clearing it between dials.
    if (!entry) return util::Error::New("no response");
    return std::shared_ptr<dns::Entry>(entry);
  }
  std::shared_ptr<FakeEntry> entry;
  std::vector<std::string> asked;
};

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    // Zeroing leaves the port at 0, so the kernel picks a free one, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ApiDial, ResolvedAddressFallbackToSystemAndFailureReport) {
  Listener open;
  int closed_port;
  {
    // Binding and then closing a listener yields a port number on which nothing listens, so a
    // connect there is refused.
    Listener l;
    closed_port = l.port;
  }
  auto resolver = std::make_shared<FakeResolver>();
  ApiDialer dialer(resolver, std::chrono::seconds(2));

  resolver->entry = std::make_shared<FakeEntry>("127.0.0.1");
  auto fd = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(open.port));
  ASSERT_TRUE(fd) << fd.Err().Text();
  ::close(*fd);
  int keepalive = 0;
  socklen_t len = sizeof keepalive;

  auto refused = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(closed_port));
  EXPECT_EQ(refused.Err().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
  // The earlier successful dial used the same entry, so a count of 1 shows that just the refused
  // connect was reported.
  EXPECT_EQ(resolver->entry->failed, 1);

  // Without an answer from the resolver the system resolves the name.
  resolver->entry = nullptr;
  auto by_name = dialer.DialContext(nullptr, "tcp", "localhost:" + std::to_string(open.port));
  ASSERT_TRUE(by_name) << by_name.Err().Text();
  ::getsockopt(*by_name, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  EXPECT_EQ(keepalive, 1);
  ::close(*by_name);
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"api.invalid", "api.invalid", "localhost"}));

  EXPECT_FALSE(dialer.DialContext(nullptr, "tcp", "no-port"));
  EXPECT_FALSE(dialer.DialContext(nullptr, "udp", "localhost:53"));
}

// A connect that gets no answer (the server's accept queue is full) ends as
// soon as its context does, well before the connect time limit.
TEST(ApiDial, StalledConnectEndsWithItsContext) {
  testing::StalledPort stalled;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->entry = std::make_shared<FakeEntry>("127.0.0.1");
  ApiDialer dialer(resolver, std::chrono::seconds(20));
  // Declared before the thread, so that on scope exit the jthread joins while the context still
  // exists.
  util::Done ctx;
  // The delay only lets the connect get under way; the outcome is the same
  // if it has not.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Close();
  });
  const auto began = std::chrono::steady_clock::now();
  auto fd = dialer.DialContext(&ctx, "tcp", "api.invalid:" + std::to_string(stalled.Port()));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.Err().Text().ends_with("canceled")) << fd.Err().Text();
  // Cancellation comes after about 300 ms; 3 s leaves slack yet stays far below the 20 s connect
  // limit.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(resolver->entry->failed, 0) << "a cancelled connect says nothing about the address";

  // A context that has ended already makes no connect at all.
  auto again = dialer.DialContext(&ctx, "tcp", "api.invalid:" + std::to_string(stalled.Port()));
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace tunlab::net
