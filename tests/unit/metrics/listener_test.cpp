// The metrics listener over HTTP: its routes, gzip, the bearer rule and the
// rules that keep it closed.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "metrics/listener.h"
#include "testing/log_capture.h"

namespace tunlab::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test in the process shares this capture, so it may hold records from earlier work. Drain
// it with Take() before the step whose log output is to be checked.
tunlab::testing::LogCapture& kLogs = tunlab::testing::ProcessLogs();

// `status` stays 0 when the transfer itself fails, so a refused connection or a timeout never
// looks like an HTTP status.
struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves both the body and the headers. libcurl may call it many times per transfer with data that
// has no closing null, so it appends by length. Returning anything but size * n would make curl
// abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl; `encoding` is sent as Accept-Encoding and
// decoded by curl when it names gzip.
Reply fetch(unsigned short port, const std::string& path, const std::vector<std::string>& headers = {},
            const char* encoding = nullptr, const char* method = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // curl keeps the pointer and does not copy the list, so the list is freed only after the
  // transfer. It is null when there are no extra headers, which curl accepts.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Only this option turns on decoding. An Accept-Encoding line passed through `headers` leaves a
  // compressed body as raw bytes.
  if (encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, encoding);
  if (method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

class ListenerTest : public ::testing::Test {
 protected:
  // Serves on a port of 127.0.0.1 that the system picks.
  void serve(std::string token = "") {
    ServiceView view;
    // The callbacks read the fixture's flags on each call, so a test changes the next answer by
    // flipping a flag, with no restart.
    view.tunnels = [this] {
      TunnelRow r;
      r.id = 1;
      r.name = "web";
      r.enabled = true;
      r.state = running_ ? kStateRunning : 1;
      r.state_name = running_ ? "RUNNING" : "STARTED";
      return std::vector<TunnelRow>{r};
    };
    view.logged_in = [] { return true; };
    view.ticking = [this] { return ticking_.load(); };
    exposition_ = std::make_unique<Exposition>(std::move(view));
    listener_ = std::make_unique<Listener>("127.0.0.1", "0", std::move(token), *exposition_);
    listener_->Start();
    // A fatal assertion in a helper leaves only the helper; the calling test carries on.
    ASSERT_NE(listener_->Port(), 0);
  }

  // Atomic because the test writes the flags while the listener may read them from another thread.
  // Members are destroyed in reverse order, so the listener goes first, then the exposition, and
  // the flags its callbacks read go last.
  std::atomic<bool> ticking_{true};
  std::atomic<bool> running_{true};
  std::unique_ptr<Exposition> exposition_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, HealthFollowsTheMainLoop) {
  serve();
  Reply r = fetch(listener_->Port(), "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  ticking_ = false;
  EXPECT_EQ(fetch(listener_->Port(), "/healthz").status, 503);
}

TEST_F(ListenerTest, ReadinessNamesTheTunnelNotRunning) {
  serve();
  EXPECT_EQ(fetch(listener_->Port(), "/readyz").status, 200);
  running_ = false;
  const Reply r = fetch(listener_->Port(), "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.headers, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(r.body, HasSubstr(R"({"id":1,"name":"web","state":"STARTED"})"));
}

TEST_F(ListenerTest, MetricsInTextFormatGzippedWhenAsked) {
  serve();
  // The query string plays no part in choosing the route.
  const Reply plain = fetch(listener_->Port(), "/metrics?x=1");
  EXPECT_EQ(plain.status, 200);
  EXPECT_THAT(plain.headers, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  EXPECT_THAT(plain.headers, Not(HasSubstr("Content-Encoding")));
  EXPECT_THAT(plain.body, HasSubstr("tunlab_tunnel_running{id=\"1\",name=\"web\"} 1\n"));

  const Reply packed = fetch(listener_->Port(), "/metrics", {}, "gzip");
  EXPECT_EQ(packed.status, 200);
  EXPECT_THAT(packed.headers, HasSubstr("Content-Encoding: gzip"));
  // The header shows that the reply was compressed; the body is readable here because curl has
  // already unpacked it.
  EXPECT_THAT(packed.body, HasSubstr("tunlab_tunnel_running{id=\"1\",name=\"web\"} 1\n"));

  // q=0 means the client refuses gzip, so finding the word in the header is not enough to
  // compress. curl does not decode this reply, so a gzipped body would fail the "# HELP" check.
  const Reply refused = fetch(listener_->Port(), "/metrics", {"Accept-Encoding: gzip;q=0, identity"});
  EXPECT_THAT(refused.headers, Not(HasSubstr("Content-Encoding")));
  EXPECT_THAT(refused.body, StartsWith("# HELP"));
}

TEST_F(ListenerTest, OtherPathsAndMethods) {
  serve();
  EXPECT_EQ(fetch(listener_->Port(), "/").status, 404);
  EXPECT_EQ(fetch(listener_->Port(), "/metrics/x").status, 404);
  const Reply post = fetch(listener_->Port(), "/metrics", {}, nullptr, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.headers, HasSubstr("Allow: GET, HEAD"));
}

TEST_F(ListenerTest, TokenIsRequiredOnEveryRoute) {
  serve("s3cret-token");
  // "/nowhere" answers 401 and not 404: the token is checked before the route, so a caller without
  // it cannot learn which paths exist.
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/nowhere"}) {
    const Reply none = fetch(listener_->Port(), path);
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_THAT(none.headers, HasSubstr("WWW-Authenticate: Bearer")) << path;
    // Three near misses: the right length with a different last character, the right token with
    // one character more, and the right token under another scheme.
    EXPECT_EQ(fetch(listener_->Port(), path, {"Authorization: Bearer s3cret-tokex"}).status, 401) << path;
    EXPECT_EQ(fetch(listener_->Port(), path, {"Authorization: Bearer s3cret-token2"}).status, 401) << path;
    EXPECT_EQ(fetch(listener_->Port(), path, {"Authorization: Basic s3cret-token"}).status, 401) << path;
  }
  EXPECT_EQ(fetch(listener_->Port(), "/metrics", {"Authorization: Bearer s3cret-token"}).status, 200);
  // The scheme name matches in any case; the token in the rejected requests had to match exactly.
  EXPECT_EQ(fetch(listener_->Port(), "/healthz", {"Authorization: bearer s3cret-token"}).status, 200);
}

TEST_F(ListenerTest, StopClosesThePortAndIdleConnections) {
  serve();
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), listener_->Port()});
  // Answered and kept open, so the server holds it when it stops.
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(idle, asio::buffer(get));
  std::string answer;
  boost::system::error_code ec;
  // Reading up to the body "ok" takes in the whole reply, so the one-byte read after Stop() can
  // only meet the close.
  asio::read_until(idle, asio::dynamic_buffer(answer), "\r\n\r\nok", ec);
  ASSERT_FALSE(ec) << ec.message();
  // Taken before Stop(), so the last connect does not depend on what Port() gives afterwards.
  const unsigned short port = listener_->Port();
  listener_->Stop();
  char byte;
  // Blocks until the server closes its end. A connection left open by Stop() would hang the test
  // here.
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::ip::tcp::socket late(ioc);
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ListenerRules, WhenTheListenerOpens) {
  struct Case {
    const char* listen;
    const char* token;
    bool opens;
    const char* error;  // the Error logged when it does not, if any
  };
  const Case cases[] = {
      {"", "", false, nullptr},
      {"127.0.0.1:9470", "", true, nullptr},
      {"localhost:9470", "", true, nullptr},
      {"[::1]:9470", "", true, nullptr},
      {"0.0.0.0:9470", "", false, "指标接口监听非本地地址 [0.0.0.0:9470] 时未配置 metrics_token, 将不会启动指标接口"},
      {":9470", "", false, "指标接口监听非本地地址 [:9470] 时未配置 metrics_token, 将不会启动指标接口"},
      {"192.0.2.7:9470", "", false,
       "指标接口监听非本地地址 [192.0.2.7:9470] 时未配置 metrics_token, 将不会启动指标接口"},
      {"0.0.0.0:9470", "tok", true, nullptr},
      {"127.0.0.1", "", false, "指标接口监听地址 [127.0.0.1] 无效, 将不会启动指标接口"},
      {"127.0.0.1:0", "", false, "指标接口监听地址 [127.0.0.1:0] 无效, 将不会启动指标接口"},
      {"127.0.0.1:70000", "", false, "指标接口监听地址 [127.0.0.1:70000] 无效, 将不会启动指标接口"},
  };
  const Exposition e({});
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.MetricsListen = c.listen;
    cfg.MetricsToken = c.token;
    // Drops what earlier cases logged, so the errors gathered below belong to this case alone.
    kLogs.Take();
    const bool opens = Listener::New(cfg, e) != nullptr;
    EXPECT_EQ(opens, c.opens) << c.listen;
    std::vector<std::string> errors;
    for (const auto& r : kLogs.Take()) {
      if (r.level() == ::Log_Level_Error && r.source() == "Service/Metrics") errors.push_back(r.data());
    }
    if (c.error) {
      // Exactly one error with this exact text; a second one would fail the case.
      EXPECT_THAT(errors, ::testing::ElementsAre(c.error)) << c.listen;
    } else {
      EXPECT_TRUE(errors.empty()) << c.listen;
    }
  }
}

}  // namespace
}  // namespace tunlab::metrics
