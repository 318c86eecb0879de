// The local responders: one accepting thread per server, one task per
// connection or datagram, so a slow answer does not hold up the others.
#include "net/dns/fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testing/temp_dir.h"
#include "testing/tls.h"

namespace tunlab::net::dns::testing {

using tunlab::testing::Cert;
using tunlab::testing::Key;

// Writes just the CA certificate to the file, while the leaf and its key go into the server
// context. OpenSSL takes its own references to both, so the local handles may be released when the
// constructor returns.
TestCa::TestCa(const std::string& ca_file) : ctx_(SSL_CTX_new(TLS_server_method())) {
  Key ca_key = tunlab::testing::NewKey();
  Cert ca = tunlab::testing::NewCert("Test DNS CA", ca_key, nullptr, nullptr, true);
  Key key = tunlab::testing::NewKey();
  Cert leaf = tunlab::testing::NewCert("127.0.0.1", key, ca.get(), ca_key.get(), false, "dns.test");
  tunlab::testing::WriteFile(ca_file, tunlab::testing::CertPem(ca.get()));
  SSL_CTX_use_certificate(ctx_, leaf.get());
  SSL_CTX_use_PrivateKey(ctx_, key.get());
}

// The servers keep the plain pointer from ServerCtx() and use it for each new connection, so this
// object has to outlive them.
TestCa::~TestCa() { SSL_CTX_free(ctx_); }

// Binds and, for streams, listens, but starts no thread. The derived constructor calls start()
// once its handler is in place, because the loop calls virtual methods that need it.
FakeServer::FakeServer(bool udp) : udp_(udp) {
  fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  if (!udp && ::listen(fd_, 16) != 0) throw std::runtime_error("listen");
  socklen_t l = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

// Does nothing when the derived destructor has already stopped the server. That earlier call is
// needed because here the derived overrides and their members are gone.
FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  thread_ = std::thread([this] { loop(); });
}

void FakeServer::stop() {
  // Close() gives false when the server was stopped before, so a second call neither joins nor
  // closes anything twice.
  if (!stop_.Close()) return;
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  // After the join no new connection can be added to open_, so the shutdown below reaches all that
  // remain.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(conns_mu_);
    // Shutting down wakes a task blocked in a read but leaves the descriptor open, since the task
    // closes it itself. The wait that follows must come before fd_ is closed, because datagram
    // tasks still send on it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  conns_.Wait();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeServer::loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at before the server socket, so a stop takes precedence over requests that are still
    // queued.
    if (p[1].revents != 0) return;
    if (udp_) {
      // Larger than any UDP datagram over IPv4, so nothing is cut off. The buffer is new for each
      // round because it is moved into the task.
      std::string data(65536, '\0');
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const long n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      data.resize(static_cast<std::size_t>(n));
      // Keeps the raw bytes of the peer's address in a string; serveDatagram casts them back for
      // sendto.
      std::string addr(reinterpret_cast<char*>(&from), fl);
      conns_.Go([this, data = std::move(data), addr = std::move(addr)]() mutable {
        serveDatagram(fd_, std::move(data), std::move(addr));
      });
      continue;
    }
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Limits each read or write to 5 s, so a client that connects and stays quiet cannot hold its
    // task for good.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(conns_mu_);
      // Registered before the task starts, because the task expects to find the descriptor when it
      // removes it.
      open_.push_back(c);
    }
    conns_.Go([this, c] {
      serve(c);
      // Removing and closing happen under one lock. Otherwise stop() could shut down a number that
      // the kernel had already given to another socket.
      std::lock_guard lock(conns_mu_);
      open_.erase(std::find(open_.begin(), open_.end(), c));
      ::close(c);
    });
  }
}

std::string BuildResponse(const std::string& query, const std::vector<std::string>& a, bool truncated, int id_delta) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) return {};
  ldns_pkt* r = ldns_pkt_new();
  // The cast wraps at 16 bits, so ID 65535 with a delta of 1 becomes 0.
  ldns_pkt_set_id(r, static_cast<uint16_t>(ldns_pkt_id(q) + id_delta));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_rd(r, true);
  ldns_pkt_set_ra(r, true);
  ldns_pkt_set_tc(r, truncated);
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
  char* name = ldns_rdf2str(ldns_rr_owner(question));
  // Cloned because the question belongs to q, and each packet frees its own records at the end.
  ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  for (const auto& ip : a) {
    ldns_rr* rr = nullptr;
    const std::string text = std::string(name) + " 60 IN A " + ip;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
  }
  free(name);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, r, &size);
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  ldns_pkt_free(r);
  ldns_pkt_free(q);
  return out;
}

// --- DNS ---

FakeDnsServer::FakeDnsServer(Transport transport, Handler handler, SSL_CTX* tls)
    : FakeServer(transport == Transport::kUdp), transport_(transport), handler_(std::move(handler)), tls_(tls) {
  start();
}

FakeDnsServer::~FakeDnsServer() { stop(); }

std::string FakeDnsServer::answer(const std::string& query) {
  // Counted before parsing and before the delay, so queries that get no reply are included.
  ++queries_;
  std::string name;
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) == LDNS_STATUS_OK) {
    char* n = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
    name = n;
    free(n);
    ldns_pkt_free(q);
  }
  // A query that cannot be parsed still reaches the handler, with an empty name.
  const DnsReply reply = handler_(name);
  if (!sleep(reply.delay)) return {};
  switch (reply.kind) {
    case DnsReply::Kind::kSilent:
      // Keeps a stream connection open meanwhile, so the client sees silence and not an early end
      // of stream.
      sleep(std::chrono::seconds(5));
      return {};
    case DnsReply::Kind::kGarbage:
      // The first two bytes are the query's ID, so the reply matches the question and fails on its
      // content alone.
      return query.substr(0, 2) + "\x81\x80 garbage that is not DNS";
    case DnsReply::Kind::kWrongId:
      return BuildResponse(query, reply.a, false, 1);
    case DnsReply::Kind::kTruncated:
      return BuildResponse(query, reply.a, true);
    case DnsReply::Kind::kOversized: {
      std::string out = BuildResponse(query, reply.a);
      // Pads a valid answer with zero bytes, so its beginning still parses while its size is far
      // above a usual reply.
      out.resize(5000, '\0');
      return out;
    }
    case DnsReply::Kind::kAnswer:
      break;
  }
  return BuildResponse(query, reply.a);
}

void FakeDnsServer::serveDatagram(int fd, std::string data, std::string from) {
  const std::string out = answer(data);
  if (out.empty()) return;
  ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(from.data()),
           static_cast<socklen_t>(from.size()));
}

void FakeDnsServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (transport_ == Transport::kTls) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  // Loops because a stream may deliver fewer bytes than asked for. End of stream, an error and the
  // receive timeout all give false.
  auto readFull = [&](char* p, std::size_t n) {
    while (n > 0) {
      const long got = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char len[2];
  std::string query;
  if (readFull(reinterpret_cast<char*>(len), 2)) {
    // Over TCP and TLS a message follows its length in two bytes, high byte first: 0x01 0x2c means
    // 1 * 256 + 44 = 300.
    query.resize((std::size_t(len[0]) << 8) | len[1]);
    if (readFull(query.data(), query.size())) {
      const std::string out = answer(query);
      if (!out.empty()) {
        // The same prefix for the reply: 5000 bytes give 19 and 136, as 19 * 256 + 136 = 5000.
        std::string framed{static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xff)};
        framed += out;
        if (ssl) {
          SSL_write(ssl, framed.data(), static_cast<int>(framed.size()));
        } else {
          ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
  }
  // Frees the TLS state but leaves the descriptor open; loop() closes it after serve returns.
  if (ssl) SSL_free(ssl);
}

// --- DNS-over-HTTPS ---

FakeDohServer::FakeDohServer(Handler handler, SSL_CTX* tls)
    : FakeServer(false), handler_(std::move(handler)), tls_(tls) {
  start();
}

FakeDohServer::~FakeDohServer() { stop(); }

HttpRequest FakeDohServer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void FakeDohServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers. The size is checked before each read, so a
  // client that never sends one is cut off soon after 16 KiB.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    ++queries_;
    HttpRequest req;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /dns-query?name=svc.test HTTP/1.1"
    // gives "/dns-query?name=svc.test".
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      const auto end = head.find("\r\n", pos);
      // Two line ends in a row leave end equal to pos, which marks the blank line after the last
      // header.
      if (end == pos || end == std::string::npos) break;
      const std::string h = head.substr(pos, end - pos);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string key = h.substr(0, colon);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        req.headers[key] = h.substr(h.find_first_not_of(' ', colon + 1));
      }
      pos = end + 2;
    }
    {
      std::lock_guard lock(mu_);
      // Stored before the reply goes out, so a test that has its answer finds this request in
      // Last(). The lock is needed because the test reads it from another thread.
      last_ = req;
    }
    const HttpReply reply = handler_(req);
    if (sleep(reply.delay) && (!reply.silent || sleep(std::chrono::seconds(5)))) {
      const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                              "\r\nContent-Type: application/dns-json\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      if (ssl) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      } else {
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
  if (ssl) SSL_free(ssl);
}

}  // namespace tunlab::net::dns::testing
