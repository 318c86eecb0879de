// Plain DNS over UDP and TCP and DNS over TLS. Messages are made and read
// with ldns; the exchanges run on non-blocking sockets that wait through the
// race context, so a cancelled or expired race frees them at once.
#include "net/dns/raw.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.h"
#include "util/host_port.h"

namespace tunlab::net::dns {

namespace {

// The socket address of "host:port"; names go through the system.
util::Error resolveServer(const std::string& address, int socktype, sockaddr_storage& out, socklen_t& len,
                          std::string& host) {
  std::string port;
  if (!util::SplitHostPort(address, host, port) || port.empty()) {
    return util::Errorf("address {}: missing port in address", address);
  }
  addrinfo hints{};
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return util::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return {};
}

util::Result<int> dial(const RaceContext& ctx, const std::string& address, int socktype, std::string& host) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto err = resolveServer(address, socktype, addr, len, host)) return err;
  const int fd = ::socket(addr.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Errorf("dial {}: socket: {}", address, std::strerror(errno));
  util::UniqueFd guard(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    if (errno != EINPROGRESS) return util::Errorf("dial {}: {}", address, std::strerror(errno));
    if (auto err = ctx.WaitFd(fd, POLLOUT, Clock::now() + kRawConnectLimit)) {
      return util::Errorf("dial {}: {}", address, err);
    }
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return util::Errorf("dial {}: {}", address, std::strerror(soerr));
  }
  return guard.Release();
}

// Blocking-style reads and writes on a non-blocking socket, plain or TLS,
// that wait through the race context.
class Stream {
 public:
  Stream(const RaceContext& ctx, int fd, SSL* ssl) : ctx_(ctx), fd_(fd), ssl_(ssl) {}

  util::Error Handshake() {
    for (;;) {
      // SSL_get_error, called in waitSsl, also looks at the thread's error queue. An entry left by
      // an earlier operation would make a plain "want read" look like a failure, so the queue is
      // emptied before each TLS call.
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      if (auto err = waitSsl(rc, "tls handshake")) return err;
    }
  }

  util::Error WriteAll(const std::uint8_t* data, std::size_t len) {
    // One call may take just part of the data, so the loop advances by what was accepted until
    // nothing is left.
    while (len > 0) {
      long n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int rc = SSL_write(ssl_, data, static_cast<int>(len));
        if (rc <= 0) {
          if (auto err = waitSsl(rc, "write")) return err;
          // Retries with `data` and `len` unchanged, as OpenSSL requires after an unfinished
          // SSL_write.
          continue;
        }
        n = rc;
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        n = ::send(fd_, data, len, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return util::Errorf("write: {}", std::strerror(errno));
          if (auto err = ctx_.WaitFd(fd_, POLLOUT)) return err;
          continue;
        }
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Succeeds only once all `len` bytes have arrived, however they were split on the way. A length
  // of zero succeeds without touching the socket.
  util::Error ReadFull(std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      long n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int rc = SSL_read(ssl_, data, static_cast<int>(len));
        if (rc <= 0) {
          if (auto err = waitSsl(rc, "read")) return err;
          continue;
        }
        n = rc;
      } else {
        n = ::recv(fd_, data, len, 0);
        // `len` is above zero here, so zero bytes can only mean that the peer closed the stream
        // before the message was complete.
        if (n == 0) return util::Error::New("read: EOF");
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return util::Errorf("read: {}", std::strerror(errno));
          if (auto err = ctx_.WaitFd(fd_, POLLIN)) return err;
          continue;
        }
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  // Turns a failed TLS call into either a wait or an error. An empty result means the socket is
  // ready and the caller must repeat the same call. The direction comes from OpenSSL and not from
  // the caller's operation, since a TLS write may first have to read and a read may have to write.
  util::Error waitSsl(int rc, std::string_view what) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return ctx_.WaitFd(fd_, POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return ctx_.WaitFd(fd_, POLLOUT);
      case SSL_ERROR_ZERO_RETURN:
        return util::Errorf("{}: EOF", what);
      default: {
        const unsigned long e = ERR_get_error();
        // Stays as the message when OpenSSL queued no error, as happens when the connection drops
        // without a TLS alert.
        char buf[256] = "connection closed";
        if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
        return util::Errorf("{}: {}", what, buf);
      }
    }
  }

  const RaceContext& ctx_;
  int fd_;
  SSL* ssl_;
};

std::uint16_t randomId() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = static_cast<std::uint16_t>(::random());
  return id;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view host, std::uint16_t id) {
  std::string name(host);
  // The final dot makes the name absolute: "example.com" becomes "example.com.", and a name that
  // already ends in a dot is kept. An empty host becomes ".", the root.
  if (name.empty() || name.back() != '.') name.push_back('.');
  ldns_rdf* dname = nullptr;
  if (ldns_str2rdf_dname(&dname, name.c_str()) != LDNS_STATUS_OK || dname == nullptr) {
    return util::Errorf("invalid query name \"{}\"", host);
  }
  // The packet takes over `dname`, so ldns_pkt_free below releases both.
  ldns_pkt* pkt = ldns_pkt_query_new(dname, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return util::Errorf("invalid query name \"{}\"", host);
  ldns_pkt_set_id(pkt, id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  // Freed before the status is looked at, so that success and failure both release the packet.
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return util::Errorf("invalid query name \"{}\"", host);
  std::vector<std::uint8_t> out(wire, wire + size);
  // ldns allocated the buffer, so its own macro frees it, after the bytes were copied into the
  // vector.
  LDNS_FREE(wire);
  return out;
}

util::Result<std::vector<std::string>> DecodeAnswer(const std::uint8_t* data, std::size_t len, std::uint16_t id) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, len) != LDNS_STATUS_OK || pkt == nullptr) {
    return util::Error::New("malformed DNS response");
  }
  std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> guard(pkt, ldns_pkt_free);
  if (ldns_pkt_id(pkt) != id || !ldns_pkt_qr(pkt)) return util::Error::New("DNS response id mismatch");
  if (ldns_pkt_tc(pkt)) return util::Error::New("truncated DNS response");
  std::vector<std::string> out;
  const ldns_rr_list* answer = ldns_pkt_answer(pkt);
  for (std::size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
    if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_A || ldns_rdf_size(rdf) != 4) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, ldns_rdf_data(rdf), buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  if (out.empty()) return NoResponseError();
  return out;
}

RawResolver::RawResolver(std::string network, std::string server, const UpstreamOptions& options)
    : network_(std::move(network)), server_(std::move(server)), ca_file_(options.ca_file) {}

util::Error RawResolver::prepareTls() {
  std::call_once(tls_once_, [this] {
    tls_ = SSL_CTX_new(TLS_client_method());
    if (tls_ == nullptr) {
      tls_err_ = util::Error::New("tls: cannot make a context");
      return;
    }
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    const int ok = ca_file_.empty() ? SSL_CTX_set_default_verify_paths(tls_)
                                    : SSL_CTX_load_verify_locations(tls_, ca_file_.c_str(), nullptr);
    if (ok != 1) tls_err_ = util::Error::New("tls: cannot load the trusted roots");
  });
  return tls_err_;
}

RawResolver::~RawResolver() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

util::Result<std::vector<std::uint8_t>> RawResolver::exchange(const RaceContext& ctx,
                                                              const std::vector<std::uint8_t>& query) {
  std::string host;
  if (network_ == "udp") {
    auto fd = dial(ctx, server_, SOCK_DGRAM, host);
    if (!fd) return fd.Err();
    const util::UniqueFd guard(*fd);
    if (::send(*fd, query.data(), query.size(), MSG_NOSIGNAL) < 0) {
      return util::Errorf("write udp {}: {}", server_, std::strerror(errno));
    }
    std::vector<std::uint8_t> buf(kMaxUdpAnswer);
    for (;;) {
      if (auto err = ctx.WaitFd(*fd, POLLIN)) return util::Errorf("read udp {}: {}", server_, err);
      // MSG_TRUNC gives the datagram's real size, so an oversized answer is
      // refused instead of read cut short.
      const long n = ::recv(*fd, buf.data(), buf.size(), MSG_TRUNC);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return util::Errorf("read udp {}: {}", server_, std::strerror(errno));
      if (static_cast<std::size_t>(n) > buf.size()) return util::Errorf("read udp {}: answer too large", server_);
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
  if (network_ != "tcp" && network_ != "tcp-tls") return util::Errorf("unknown network {}", network_);
  if (network_ == "tcp-tls") {
    if (auto err = prepareTls()) return err;
  }
  auto fd = dial(ctx, server_, SOCK_STREAM, host);
  if (!fd) return fd.Err();
  const util::UniqueFd guard(*fd);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_ != nullptr) {
    ssl.reset(SSL_new(tls_));
    if (!ssl || SSL_set_fd(ssl.get(), *fd) != 1) return util::Error::New("tls: cannot make a session");
    // The server's certificate must name the address dialled: its IP
    // address, or its host name (also sent as the server name).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    in6_addr scratch{};
    const bool is_ip = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                       ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  Stream stream(ctx, *fd, ssl.get());
  if (ssl) {
    if (auto err = stream.Handshake()) return util::Errorf("{} {}: {}", network_, server_, err);
  }
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(query.size() >> 8),
                                   static_cast<std::uint8_t>(query.size() & 0xff)};
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto err = stream.WriteAll(framed.data(), framed.size()))
    return util::Errorf("{} {}: {}", network_, server_, err);
  std::uint8_t len[2];
  if (auto err = stream.ReadFull(len, 2)) return util::Errorf("{} {}: {}", network_, server_, err);
  std::vector<std::uint8_t> answer((std::size_t(len[0]) << 8) | len[1]);
  if (auto err = stream.ReadFull(answer.data(), answer.size()))
    return util::Errorf("{} {}: {}", network_, server_, err);
  return answer;
}

util::Result<std::vector<std::string>> RawResolver::GetIP(const RaceContext& ctx, std::string_view host) {
  // The same id goes into the query and into the check of the answer, so each lookup accepts only
  // a response to its own question.
  const std::uint16_t id = randomId();
  auto query = BuildQuery(host, id);
  if (!query) return query.Err();
  auto answer = exchange(ctx, *query);
  if (!answer) return answer.Err();
  return DecodeAnswer(answer->data(), answer->size(), id);
}

}  // namespace tunlab::net::dns
