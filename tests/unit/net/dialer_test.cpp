/*
 * The dialer takes a host and port, asks a resolver for the address and connects, and falls back
 * to the system's name lookup when the resolver has no answer. A fake resolver records the hosts
 * it is asked for, and its entry counts reported failures, while the connections themselves are
 * real ones to loopback ports.
 */
#include "net/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // The host is recorded before the check, so lookups that fail also show up in asked.
  util::Result<std::shared_ptr<dns::Entry>> GetIP(const util::Done*, std::string_view host) override {
    asked.emplace_back(host);
    if (!entry) return util::Error::New("no response");
    return std::shared_ptr<dns::Entry>(entry);
  }
  std::shared_ptr<FakeEntry> entry;
  std::vector<std::string> asked;
};

// Binds to port 0 so that the kernel picks a free port, then reads it back. Nothing calls accept:
// the kernel completes connections within the backlog, which is enough for a dial to succeed.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
    // The listener closes at the end of this block, leaving a port number on which nothing
    // listens, so a connection is refused.
    Listener l;
    closed_port = l.port;
  }
  auto resolver = std::make_shared<FakeResolver>();
  ApiDialer dialer(resolver, std::chrono::seconds(2));

  resolver->entry = std::make_shared<FakeEntry>("127.0.0.1");
  // Names under .invalid do not resolve in the public DNS, so success shows that the resolver's
  // address was used.
  auto fd = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(open.port));
  ASSERT_TRUE(fd) << fd.Err().Text();
  ::close(*fd);
  int keepalive = 0;
  socklen_t len = sizeof keepalive;

  auto refused = dialer.DialContext(nullptr, "tcp", "api.invalid:" + std::to_string(closed_port));
  EXPECT_EQ(refused.Err().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
  // The successful dial before used the same entry and added nothing to the count.
  EXPECT_EQ(resolver->entry->failed, 1);

  // Without an answer from the resolver the system resolves the name.
  resolver->entry = nullptr;
  auto by_name = dialer.DialContext(nullptr, "tcp", "localhost:" + std::to_string(open.port));
  ASSERT_TRUE(by_name) << by_name.Err().Text();
  ::getsockopt(*by_name, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  EXPECT_EQ(keepalive, 1);
  ::close(*by_name);
  // The resolver is asked first each time, also before the fallback, and gets the host without its
  // port.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"api.invalid", "api.invalid", "localhost"}));

  EXPECT_FALSE(dialer.DialContext(nullptr, "tcp", "no-port"));
  EXPECT_FALSE(dialer.DialContext(nullptr, "udp", "localhost:53"));
}

}  // namespace
}  // namespace tunlab::net
