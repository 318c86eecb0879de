// The opt-in metrics listener: plain HTTP on metrics_listen serving
// GET /metrics, /healthz and /readyz. An address that is not loopback is
// served only with a bearer token (metrics_token), which every request must
// then carry; with a token set, loopback requests carry it too.
#pragma once

#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "metrics/exposition.h"
#include "util/error.h"

namespace tunlab::metrics {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request; `token` empty: none needed.
HttpResponse Respond(const HttpRequest& req, const Exposition& metrics, const std::string& token);

// Whether every address `host` stands for is a loopback one (an empty host
// means every interface: no).
bool IsLoopbackHost(const std::string& host);

class Listener {
 public:
  // Null when metrics_listen is empty or cannot be served; the reason is
  // logged as an Error under "Service/Metrics". `metrics` must outlive it.
  static std::unique_ptr<Listener> New(const config::Config& cfg, const Exposition& metrics);

  Listener(std::string host, std::string port, std::string token, const Exposition& metrics);
  // Stops if Stop has not.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens and serves on a thread of its own; a port that cannot be opened
  // is logged and leaves the listener idle.
  void Start();
  // Closes the port and every connection; returns once its thread has ended.
  void Stop();
  // The port listened on (0 before Start or after a failed one).
  unsigned short Port() const { return port_number_; }

  // What its connections share; defined beside them.
  struct State;

 private:
  const std::string host_;
  const std::string port_;
  std::shared_ptr<State> state_;
  std::jthread thread_;
  unsigned short port_number_ = 0;
  bool started_ = false;
};

}  // namespace tunlab::metrics
