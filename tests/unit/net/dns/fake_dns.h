// Local DNS responders for the resolver's tests: plain DNS over UDP and TCP,
// DNS over TLS and JSON DNS-over-HTTPS over HTTP or HTTPS, all on 127.0.0.1,
// each answering through a handler the test gives and counting what it was
// asked.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/done.h"
#include "util/task_group.h"

namespace tunlab::net::dns::testing {

// How a wire-format responder answers one query.
struct DnsReply {
  enum class Kind { kAnswer, kSilent, kGarbage, kWrongId, kTruncated, kOversized };
  std::vector<std::string> a;  // A records
  Kind kind = Kind::kAnswer;
  std::chrono::milliseconds delay{0};
};

struct HttpRequest {
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // accept, then never answer
};

// A server certificate for 127.0.0.1 (and dns.test, never localhost) and the
// CA that signed it, written to a file the resolver can be told to trust.
class TestCa {
 public:
  explicit TestCa(const std::string& ca_file);
  ~TestCa();
  SSL_CTX* ServerCtx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

class FakeServer {
 public:
  virtual ~FakeServer();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 protected:
  // Binds 127.0.0.1 on a free port; udp or stream.
  explicit FakeServer(bool udp);
  void start();
  // Stops serving and waits for every connection; derived destructors call it.
  void stop();
  // One stream connection (closed afterwards), or one datagram.
  virtual void serve(int /*fd*/) {}
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep what they are given.
  virtual void serveDatagram(int /*fd*/, std::string /*data*/, std::string /*from*/) {}
  // Waits d unless the server stops first; false when it stopped.
  bool sleep(std::chrono::milliseconds d) const { return !stop_.WaitFor(d); }

  std::atomic<int> queries_{0};
  util::Done stop_;

 private:
  void loop();
  bool udp_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex conns_mu_;
  std::vector<int> open_;
  util::TaskGroup conns_;
  std::thread thread_;
};

class FakeDnsServer : public FakeServer {
 public:
  enum class Transport { kUdp, kTcp, kTls };
  using Handler = std::function<DnsReply(const std::string& name)>;
  // tls: the server context for kTls.
  FakeDnsServer(Transport transport, Handler handler, SSL_CTX* tls = nullptr);
  ~FakeDnsServer() override;

 private:
  void serve(int fd) override;
  void serveDatagram(int fd, std::string data, std::string from) override;
  // The reply bytes for a query, or empty for no reply.
  std::string answer(const std::string& query);

  Transport transport_;
  Handler handler_;
  SSL_CTX* tls_;
};

class FakeDohServer : public FakeServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // tls null: plain HTTP.
  explicit FakeDohServer(Handler handler, SSL_CTX* tls = nullptr);
  ~FakeDohServer() override;
  HttpRequest Last() const;

 private:
  void serve(int fd) override;

  Handler handler_;
  SSL_CTX* tls_;
  mutable std::mutex mu_;
  HttpRequest last_;
};

// The A records in a DNS response, for building answers by hand.
std::string BuildResponse(const std::string& query, const std::vector<std::string>& a, bool truncated = false,
                          int id_delta = 0);

}  // namespace tunlab::net::dns::testing
