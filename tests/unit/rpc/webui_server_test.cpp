// The Web UI server over real sockets: its creation rules, plain and TLS
// serving, the password challenge, the hand-over to an OrvexRpcServer, and
// the limits that keep one client from stalling or exhausting the server.
#include "rpc/webui_server.h"
#include "rpc/webui_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "config/webui_cert.h"
#include "grpc_service.pb.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "transport.pb.h"
#include "util/channel.h"
#include "util/crypto.h"

namespace tunlab::rpc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Files = std::map<std::string, std::string_view, std::less<>>;
using tunlab::testing::FreePort;
using tunlab::testing::LogCapture;
using tunlab::testing::TempDir;

// It is 13 bytes long, so it passes the 8-byte minimum that CreationRules checks. The server is
// configured with it and proof() computes with it, so the two sides agree unless a test spoils the
// challenge.
constexpr const char* kPass = "correct horse";

LogCapture& logs() { return tunlab::testing::ProcessLogs(); }
LogCapture& kLogs = logs();  // registers the logger's environment before the tests run

// The Service/WebUI lines that arrived since the last LoggedBy began.
std::string& webUiLines() {
  // Lines pile up here across collectLogs calls. A logShows poll inside a loggedBy therefore keeps
  // what it has already drained from the capture, and loggedBy can still return it.
  static std::string lines;
  return lines;
}

// Take drains the capture, so a record is appended here once however often this runs. The tests
// that count a warning with count() rely on that.
void collectLogs() {
  for (const ::Log& r : logs().Take()) {
    if (r.source() == "Service/WebUI") webUiLines() += r.data() + "\n";
  }
}

// The Service/WebUI lines logged by `fn`.
std::string loggedBy(const std::function<void()>& fn) {
  // Earlier records are thrown away before the text is cleared, so only what arrives from here on
  // is returned. The text is shared, so calls must not be nested: an inner one would clear the
  // lines of the outer one. A line that a server thread logs after `fn` has returned may be
  // missed, so a test that expects a late line waits for it inside `fn` with logShows.
  logs().Take();
  webUiLines().clear();
  fn();
  collectLogs();
  return webUiLines();
}

// Larger than what the kernel buffers for a client that stops reading.
const std::string& bigFile() {
  // Built once and kept for the whole run, because appFiles() holds only a view of it.
  static const std::string big = [] {
    std::string b(16 << 20, '\0');
    // Since 7 and 26 share no factor, the bytes run through the whole alphabet (a, h, o, v, c,
    // ...) before they repeat. A range served from the wrong offset then shows up: byte 10000000
    // is 's' while byte 0 is 'a'.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i * 7 % 26);
    return b;
  }();
  return big;
}

const embed::FileSet& appFiles() {
  // The values are string views onto literals and onto the static string in bigFile(), so what
  // they point to outlives every server that is given this set.
  static const embed::FileSet files(
      Files{{"index.html", "<html>start</html>"}, {"assets/app.js", "app();"}, {"big.bin", bigFile()}});
  return files;
}

// How each "Flood" stream ended: it sends until a send fails.
util::Channel<std::string>& floodEnds() {
  // Shared by the whole process, but only one test calls "Flood", so the entry it receives is from
  // its own stream.
  static util::Channel<std::string> ends(8);
  return ends;
}

// "Block" calls wait here until the test opens the gate.
struct Gate {
  // The gate outlives each test, so a test has to call this before it sends "Block" calls.
  // Otherwise the gate would still be open from the test before, and its arrivals would still be
  // counted.
  void Shut() {
    std::lock_guard lk(mu);
    arrived = 0;
    open = false;
  }
  void Open() {
    {
      // The lock ends with this block, before the notify, so the woken calls do not run straight
      // into a mutex that is still held.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Whether `n` calls are waiting at the gate within the limit.
  bool WaitArrived(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // With a predicate, wait_for returns the value of the predicate even on a timeout. The match
    // is exact, so a test has to ask for the full number of calls it has sent since Shut.
    return cv.wait_for(lk, limit, [&] { return arrived == n; });
  }
  int Arrived() {
    std::lock_guard lk(mu);
    return arrived;
  }

  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals since the last Shut. It does not go down when a call leaves the gate.
  int arrived = 0;
  bool open = false;
};

Gate& blockGate() {
  static Gate gate;
  return gate;
}

// A method table with a unary method that echoes the caller kind, one that
// blocks, and the stream above.
const MethodTable& methods() {
  // One table serves every OrvexRpcServer in these tests. Its handlers keep no state of their own:
  // what they share with a test lives in blockGate() and floodEnds().
  static const MethodTable table = [] {
    MethodTable t("TunlabService");
    t.Add(Unary<::LoginRequest, ::LoginRequest>("Login", RemoteAccess::kDenied,
                                                [](const CallContext& ctx, const ::LoginRequest&) {
                                                  ::LoginRequest reply;
                                                  // The caller kind comes back as the token, so a test
                                                  // that compares callLogin with "trusted" checks both
                                                  // that the connection works and how the server
                                                  // classed it.
                                                  reply.set_token(ctx.peer_network);
                                                  return util::Result<::LoginRequest>(std::move(reply));
                                                }));
    t.Add(Unary<::LoginRequest, ::LoginRequest>("Block", RemoteAccess::kDenied,
                                                [](const CallContext&, const ::LoginRequest&) {
                                                  Gate& gate = blockGate();
                                                  std::unique_lock lk(gate.mu);
                                                  // Counted under the same mutex that WaitArrived
                                                  // uses, so the arrival cannot slip in between its
                                                  // check and its wait.
                                                  ++gate.arrived;
                                                  // The blocked calls and the test wait on the same
                                                  // condition variable. Waking just one waiter could
                                                  // pick another blocked call and leave the test
                                                  // asleep.
                                                  gate.cv.notify_all();
                                                  // The limit frees the worker even if a test ends
                                                  // without opening the gate. The reply then says
                                                  // "still shut", so a comparison with "through" fails
                                                  // instead of hanging.
                                                  gate.cv.wait_for(lk, 5s, [&] { return gate.open; });
                                                  ::LoginRequest reply;
                                                  reply.set_token(gate.open ? "through" : "still shut");
                                                  return util::Result<::LoginRequest>(std::move(reply));
                                                }));
    // The request comes back unchanged, so a test can give each call its own token and tell from
    // the replies which call was answered and in what order.
    t.Add(NeverBlocks(Unary<::LoginRequest, ::LoginRequest>("Quick", RemoteAccess::kDenied,
                                                            [](const CallContext&, const ::LoginRequest& req) {
                                                              return util::Result<::LoginRequest>(req);
                                                            })));
    t.Add(Stream<::LoginRequest, ::LoginRequest>("Flood", RemoteAccess::kDenied,
                                                 [](const CallContext&, const ::LoginRequest&,
                                                    util::Sendable<::LoginRequest>& sink) -> util::Error {
                                                   ::LoginRequest piece;
                                                   piece.set_token(std::string(64 * 1024, 'x'));
                                                   // Nothing but a failed send ends this loop, so the
                                                   // stream lasts until the connection is dropped. At
                                                   // 64 KiB a message, a client that does not read soon
                                                   // has its buffers full.
                                                   for (;;) {
                                                     if (util::Error err = sink.Send(piece)) {
                                                       // The error text goes to the test before the handler
                                                       // returns, because a client that has stopped reading
                                                       // could not be told of it over its own connection.
                                                       floodEnds().TrySend(err.Text());
                                                       return err;
                                                     }
                                                   }
                                                 }));
    return t;
  }();
  return table;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls the log for `part`; false if it does not show within `limit`.
bool logShows(std::string_view part, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is searched before the clock is checked, so it is looked at once more after the last
    // sleep, and at least once even with a limit of zero.
    collectLogs();
    if (webUiLines().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// One row of CreationRules. The rows are filled by position, so the order of the fields matters
// and a new field belongs at the end.
struct CreationCase {
  std::string name;
  std::string host = "localhost";
  std::int64_t port = 7102;
  std::string pass = kPass;
  std::string cert, key;
  bool created;
  // Matched as a part of the logged text, so a row may give just the stable beginning of a
  // message. An empty string means that nothing at all may be logged.
  std::string log;  // the expected Service/WebUI lines, without the level column
};

TEST(NewWebUiServer, CreationRules) {
  TempDir dir;
  // The result is true on an error, so the test stops here when there is no valid pair for the
  // certificate rows to use.
  ASSERT_FALSE(config::GenerateWebUiCert(dir / "good.crt", dir / "good.key"));
  std::ofstream(dir / "bad.crt") << "not a certificate";
  const std::vector<CreationCase> cases = {
      {"port 0 is off", "localhost", 0, kPass, "", "", false, ""},
      {"port too high", "localhost", 65536, kPass, "", "", false, ""},
      {"empty password", "localhost", 7102, "", "", "", false, "Web UI 密码未配置, 将不会启动 Web UI"},
      {"7 bytes", "localhost", 7102, "1234567", "", "", false, "Web UI 密码长度过短 (最少 8 字符), 将不会启动 Web UI"},
      {"8 bytes", "localhost", 7102, "12345678", "", "", true, ""},
      {"half certificate", "localhost", 7102, kPass, dir / "good.crt", "", false,
       "Web UI SSL 证书配置有误, 将不会启动 Web UI"},
      {"missing certificate", "localhost", 7102, kPass, dir / "none.crt", dir / "good.key", false,
       "证书读取失败: open " + dir / "none.crt" + ": no such file or directory, 将不会启动 Web UI"},
      {"missing key", "localhost", 7102, kPass, dir / "good.crt", dir / "none.key", false,
       "证书密钥读取失败: open " + dir / "none.key" + ": no such file or directory, 将不会启动 Web UI"},
      {"bad PEM", "localhost", 7102, kPass, dir / "bad.crt", dir / "good.key", false, "Web UI SSL 证书加载失败: tls:"},
      {"certificate", "127.0.0.1", 7102, kPass, dir / "good.crt", dir / "good.key", true,
       "Web UI 证书已加载: " + dir / "good.crt"},
      {"127.0.0.1 in the clear", "127.0.0.1", 7102, kPass, "", "", false,
       "Web UI 监听非本地地址 [127.0.0.1] 时未配置 SSL 证书, 将不会启动 Web UI"},
      {"empty host in the clear", "", 7102, kPass, "", "", false,
       "Web UI 监听非本地地址 [] 时未配置 SSL 证书, 将不会启动 Web UI"},
      {"bypass", "this-breaks-webui-i-dont-care:0.0.0.0", 7102, kPass, "", "", true,
       "已绕过非本地监听地址的 SSL 证书检查, 请确认你知道自己在做什么"},
  };
  // Shared by the rows, since none of them starts its server. Port 7102 need not be free either,
  // because the listener is opened in Start and not on creation.
  OrvexRpcServer rpc(methods());
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.WebUiHost = c.host;
    cfg.WebUiPort = c.port;
    cfg.WebUiPass = c.pass;
    cfg.WebUiCert = c.cert;
    cfg.WebUiCertKey = c.key;
    std::unique_ptr<WebUiServer> server;
    const std::string logged = loggedBy([&] { server = NewWebUiServer(rpc, cfg, {.files = appFiles()}); });
    EXPECT_EQ(server != nullptr, c.created) << c.name;
    // An empty expectation needs its own branch: searching for an empty string finds it in any
    // text, so unexpected lines would go unnoticed.
    if (c.log.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.log), std::string::npos) << c.name << ": " << logged;
    }
  }
}

TEST(NewWebUiServer, BypassListensOnTheHostWithoutThePrefix) {
  OrvexRpcServer rpc(methods());
  config::Config cfg;
  cfg.WebUiHost = "this-breaks-webui-i-dont-care:0.0.0.0";
  cfg.WebUiPort = FreePort();
  cfg.WebUiPass = kPass;
  // Declared after `rpc`, so it is destroyed before the RPC server it was given.
  auto server = NewWebUiServer(rpc, cfg, {.files = appFiles()});
  ASSERT_TRUE(server);
  // The prefix only lifts the certificate check. What remains after the colon is the address to
  // listen on, and the connection stays unencrypted.
  EXPECT_EQ(server->Addr(), "0.0.0.0:" + std::to_string(cfg.WebUiPort));
  EXPECT_FALSE(server->Tls());
  const std::string logged = loggedBy([&] { server->Start(); });
  EXPECT_NE(logged.find("Web UI 已在 0.0.0.0:" + std::to_string(cfg.WebUiPort) + " 启动"), std::string::npos);
}

TEST(NewWebUiServer, ListenerThatCannotOpenIsReportedNotAnnounced) {
  OrvexRpcServer rpc(methods());
  config::Config cfg;
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor binds it and listens until the test
  // ends, so the server finds it taken.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg.WebUiPort = taken.local_endpoint().port();  // localhost is served on 127.0.0.1
  cfg.WebUiPass = kPass;
  auto server = NewWebUiServer(rpc, cfg, {.files = appFiles()});
  // Creation succeeds although the port is taken, which shows that the port is first touched in
  // Start.
  ASSERT_TRUE(server);
  const std::string logged = loggedBy([&] { server->Start(); });
  EXPECT_EQ(logged.find("已在"), std::string::npos) << logged;
  // The expected text stops before the reason, because the system words that part.
  EXPECT_NE(logged.find("Web UI 启动失败: listen localhost:" + std::to_string(cfg.WebUiPort) + ": "), std::string::npos)
      << logged;
}

// ---- a running server -------------------------------------------------------

class RunningServer : public ::testing::Test {
 protected:
  // Brings up both servers on a free port. `options.files` is overwritten here, which is why the
  // tests pass it as empty and set only the limits they are about.
  void startServer(WebUiOptions options = {}) {
    cfg_.WebUiHost = "localhost";
    cfg_.WebUiPort = FreePort();
    cfg_.WebUiPass = kPass;
    // A test may change the mode later on the running server, as OriginIsCheckedPerRequest does.
    cfg_.WebUiOriginMode = "strict";
    options.files = appFiles();
    // Serve keeps its thread until rpc_.Stop() is called in TearDown, so it cannot run on the
    // test's own thread.
    serve_ = std::jthread([this] { rpc_.Serve(); });
    server_ = NewWebUiServer(rpc_, cfg_, std::move(options));
    ASSERT_TRUE(server_);
    server_->Start();
  }

  void TearDown() override {
    // The Web UI stops first, so it hands over no more connections while the RPC server shuts
    // down. StopKeepsHandedOverConnections has already called Stop by then, so a second call must
    // do no harm.
    if (server_) server_->Stop();
    rpc_.Stop();
    // Serve returns after rpc_.Stop(), so joining before that call would wait for ever. A test
    // that never started the server has no thread to join.
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  tcp::endpoint endpoint() const {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(cfg_.WebUiPort));
  }

  // A connection from `local` (any 127.x address is this host); a small
  // receive buffer makes a client that stops reading stall the server soon.
  tcp::socket connect(const std::string& local = "127.0.0.1", int receive_buffer = 0) {
    tcp::socket s(ioc_);
    s.open(tcp::v4());
    // Binding to a chosen loopback address makes the server see that address as the peer. This is
    // how one machine plays several clients in the tests of the per-peer limits. Port 0 leaves the
    // port to the system.
    s.bind(tcp::endpoint(asio::ip::make_address(local), 0));
    // Set before connecting, because TCP settles the scale of its receive window during the
    // handshake.
    if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s.connect(endpoint());
    return s;
  }

  // A WebSocket to the control route, upgraded, before the challenge.
  std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& local = "127.0.0.1", int receive_buffer = 0) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect(local, receive_buffer));
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      // Two protocols are offered, so the server has to find its own in the list rather than
      // compare the whole header.
      req.set(http::field::sec_websocket_protocol, "other, tunlab-launcher-grpc");
    }));
    websocket::response_type res;
    // A refused upgrade throws here and fails the test. Tests that expect a refusal use
    // upgradeStatus instead.
    ws->handshake(res, "localhost", "/launcher/control");
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "tunlab-launcher-grpc");
    return ws;
  }

  static std::string readChallenge(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    const std::string text = beast::buffers_to_string(buf.data());
    // The raw text is compared because the parser below would accept the keys in any order, while
    // this also pins "v" to the front.
    EXPECT_TRUE(text.starts_with(R"({"v":"zelk-1-challenge","token":")")) << text;
    return nlohmann::json::parse(text)["token"].get<std::string>();
  }

  // The hex text that proves the password for one challenge. Each connection gets its proof from
  // its own challenge, and changing the challenge, as in proof(c + "x"), gives a well-formed but
  // wrong one.
  static std::string proof(const std::string& challenge, bool upper = false) {
    std::string hex = util::HexEncode(util::Hmac256(challenge, kPass));
    if (upper) std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    return hex;
  }

  // The proof travels as a text message and the calls after it as binary ones, so the mode is set
  // on each write. The JSON library sorts its keys, so "token" is sent ahead of "v", unlike in the
  // server's challenge.
  static void answer(websocket::stream<tcp::socket>& ws, const std::string& v, const std::string& token) {
    ws.text(true);
    ws.write(asio::buffer(nlohmann::json{{"v", v}, {"token", token}}.dump()));
  }

  // Reads until the server closes; the close status, or -1 without a close frame.
  static int closeStatus(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    // One read is enough, as Beast handles the close frame inside it and reports error::closed.
    // The challenge must have been read before, or this read would return it instead of the end.
    ws.read(buf, ec);
    if (ec == websocket::error::closed) return ws.reason().code;
    return -1;
  }

  // A WebSocket that has proved the password.
  std::unique_ptr<websocket::stream<tcp::socket>> proven(const std::string& local = "127.0.0.1",
                                                         int receive_buffer = 0) {
    auto ws = open(local, receive_buffer);
    // The server does not acknowledge a good proof. A test that must know it was accepted makes a
    // call and waits for the reply, since the first message after the proof is already an answer
    // to a call.
    answer(*ws, "zelk-1-response", proof(readChallenge(*ws)));
    return ws;
  }

  // Sends one call and returns without waiting, so a test can have several under way. The caller
  // picks the id, which the reply carries back, so ids should differ within a connection.
  static void call(websocket::stream<tcp::socket>& ws, std::uint32_t id, const std::string& method,
                   const std::string& token = "") {
    ::Mux mux;
    mux.set_ctl(::Mux_Control_New);
    mux.set_id(id);
    mux.set_service_code("TunlabService");
    mux.set_method_message(method);
    ::LoginRequest req;
    req.set_token(token);
    mux.set_payload(req.SerializeAsString());
    ws.binary(true);
    ws.write(asio::buffer(mux.SerializeAsString()));
  }

  // The next answer as "id token"; every method here answers a LoginRequest.
  static std::string readReply(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    ::Mux reply;
    EXPECT_TRUE(reply.ParseFromString(beast::buffers_to_string(buf.data())));
    ::LoginRequest body;
    body.ParseFromString(reply.payload());
    // A "Block" call with id 3 that got through the gate reads "3 through", so one comparison
    // covers both which call was answered and with what.
    return fmt::format("{} {}", reply.id(), body.token());
  }

  // Takes the next message as its own answer and checks the id. It can be used while other calls
  // are open only if those cannot be answered yet, for example because they wait at a shut gate.
  static std::string callLogin(websocket::stream<tcp::socket>& ws, std::uint32_t id) {
    call(ws, id, "Login");
    beast::flat_buffer buf;
    ws.read(buf);
    ::Mux reply;
    EXPECT_TRUE(reply.ParseFromString(beast::buffers_to_string(buf.data())));
    EXPECT_EQ(reply.id(), id);
    EXPECT_EQ(static_cast<int>(reply.ctl()), 6);
    ::LoginRequest body;
    body.ParseFromString(reply.payload());
    return body.token();
  }

  http::request<http::empty_body> getRequest(const std::string& target) const {
    // The 11 stands for HTTP/1.1, where a connection is kept alive by default. The connection cap
    // test needs that to hold its places.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(cfg_.WebUiPort));
    return req;
  }

  // One request on a kept-alive connection; an error when the server has
  // closed it.
  static beast::error_code fetch(beast::tcp_stream& s, const http::request<http::empty_body>& req,
                                 http::response<http::string_body>& res) {
    beast::error_code ec;
    http::write(s, req, ec);
    beast::flat_buffer buf;
    // Callers reuse one response object, so the headers and body of the last answer are cleared
    // first. After a failure it stays empty.
    res = {};
    // A write to a connection that the server has closed may still succeed into the local buffer,
    // so the error can come from either step. A failed write skips the read and keeps its own
    // error.
    if (!ec) http::read(s, buf, res, ec);
    return ec;
  }

  http::response<http::string_body> httpGet(const std::string& target, const std::string& origin = "") {
    // A new connection for each call, closed on return, so it does not hold a place in the
    // server's limits for long.
    beast::tcp_stream s(connect());
    auto req = getRequest(target);
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::response<http::string_body> res;
    EXPECT_FALSE(fetch(s, req, res));
    return res;
  }

  // The status of a WebSocket upgrade request; the connection is dropped after.
  int upgradeStatus(const std::string& origin = "", const std::string& local = "127.0.0.1") {
    beast::tcp_stream s(connect(local));
    // The request is built by hand, because a refusal is an ordinary HTTP answer whose status the
    // test wants to see. It names no subprotocol, and the server still upgrades it.
    http::request<http::empty_body> req{http::verb::get, "/launcher/control", 11};
    req.set(http::field::host, "localhost:" + std::to_string(cfg_.WebUiPort));
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> res;
    // Only the header is read. After a 101 the bytes that follow are WebSocket frames, not an HTTP
    // body.
    http::read_header(s, buf, res);
    return res.get().result_int();
  }

  asio::io_context ioc_;
  // The running server consults this object for each upgrade, as the origin test shows, so it must
  // outlive the server. Changes made while it runs need its mutex.
  config::Config cfg_;
  // Declared before the thread that runs it and the server that hands connections to it, so it is
  // destroyed after both.
  OrvexRpcServer rpc_{methods()};
  std::jthread serve_;
  std::unique_ptr<WebUiServer> server_;
};

TEST_F(RunningServer, ServesTheAppAndRefusesPlainRequestsToTheSocket) {
  startServer();
  EXPECT_EQ(httpGet("/").body(), "<html>start</html>");
  // A path that names no file gets the start page, so the app can handle its own routes after a
  // reload.
  EXPECT_EQ(httpGet("/tunnels/3").body(), "<html>start</html>");
  EXPECT_EQ(httpGet("/assets/app.js").body(), "app();");
  EXPECT_EQ(httpGet("/launcher/control").result(), http::status::forbidden);
}

TEST_F(RunningServer, ProofOpensTheConnectionAsTrustedCaller) {
  startServer();
  // The proof is accepted in lower and upper case hex.
  for (bool upper : {false, true}) {
    auto ws = open();
    answer(*ws, "zelk-1-response", proof(readChallenge(*ws), upper));
    EXPECT_EQ(callLogin(*ws, 7), "trusted");
    EXPECT_EQ(callLogin(*ws, 8), "trusted");
  }
}

// Calls that block must leave the I/O threads free, or the connection would
// stop reading and answering.
TEST_F(RunningServer, BlockingCallsLeaveTheConnectionServing) {
  constexpr int kIoThreads = 3;
  startServer({.files = {}, .io_threads = kIoThreads});
  Gate& gate = blockGate();
  gate.Shut();
  auto ws = proven();
  // More blocked calls than the server has I/O threads.
  for (int id = 1; id <= kIoThreads + 1; ++id) call(*ws, id, "Block");
  if (!gate.WaitArrived(kIoThreads + 1, 10s)) {
    // FAIL returns from the test, so the gate is opened first. The waiting handlers can then
    // finish instead of holding up TearDown until their own limit.
    gate.Open();
    FAIL() << "the connection stopped reading after " << gate.Arrived() << " blocked calls";
  }
  // Four calls are blocked on three I/O threads here, so this answer can only come if the blocked
  // ones run elsewhere.
  EXPECT_EQ(callLogin(*ws, 50), "trusted");
  gate.Open();
  // The calls wake in no fixed order, so the replies are collected in a set. The loop runs from 0
  // to 3 and reads the four that are still due.
  std::set<std::string> through;
  for (int i = 0; i <= kIoThreads; ++i) through.insert(readReply(*ws));
  EXPECT_EQ(through, (std::set<std::string>{"1 through", "2 through", "3 through", "4 through"}));
}

// With the one I/O thread that runs the calls that never block, a slow call
// holds neither that thread nor them: both kinds are answered around it, and
// the quick ones in the order sent.
TEST_F(RunningServer, ASlowCallHoldsNeitherTheSocketNorQuickCalls) {
  startServer();
  Gate& gate = blockGate();
  gate.Shut();
  auto ws = proven();
  call(*ws, 1, "Block");
  ASSERT_TRUE(gate.WaitArrived(1, 10s));
  for (std::uint32_t id = 2; id <= 9; ++id) call(*ws, id, "Quick", std::to_string(id));
  // Reply 1 cannot be among these, because its call still waits at the gate. The token equals the
  // id, so reply 2 reads "2 2".
  for (int id = 2; id <= 9; ++id) EXPECT_EQ(readReply(*ws), fmt::format("{} {}", id, id));
  // "Login" is not marked as never blocking, so this covers the other kind of call while the slow
  // one is still out.
  EXPECT_EQ(callLogin(*ws, 10), "trusted");
  gate.Open();
  EXPECT_EQ(readReply(*ws), "1 through");
}

TEST_F(RunningServer, BadAnswersAreClosedWithTheirStatus) {
  // Each further wrong proof from one address waits longer, so a tiny first step keeps the rows
  // quick.
  startServer({.files = {}, .proof_delay = 1ms});
  struct Case {
    std::string name;
    // Gets the socket and its challenge. The rows need no captures, because answer() and proof()
    // are static members of the fixture.
    std::function<void(websocket::stream<tcp::socket>&, const std::string&)> answer;
    int status;
  };
  // A proper response with a bad proof ends with 1008, the WebSocket code for a policy violation.
  // A message that is no proper response at all ends with 1002, a protocol error, even when the
  // proof in it is right. The short proof has 62 hex digits, which is 31 bytes.
  const std::vector<Case> cases = {
      {"wrong proof", [](auto& ws, const std::string& c) { answer(ws, "zelk-1-response", proof(c + "x")); }, 1008},
      {"not hex", [](auto& ws, const std::string&) { answer(ws, "zelk-1-response", "zz"); }, 1008},
      {"short proof", [](auto& ws, const std::string& c) { answer(ws, "zelk-1-response", proof(c).substr(0, 62)); },
       1008},
      {"echoed challenge", [](auto& ws, const std::string& c) { answer(ws, "zelk-1-challenge", proof(c)); }, 1002},
      {"not JSON",
       [](auto& ws, const std::string&) {
         ws.text(true);
         ws.write(asio::buffer(std::string("hello")));
       },
       1002},
      {"no version",
       [](auto& ws, const std::string& c) {
         // The proof is right here and only "v" is missing. A Beast stream starts out in text
         // mode, so it need not be set.
         ws.write(asio::buffer(nlohmann::json{{"token", proof(c)}}.dump()));
       },
       1002},
  };
  for (const auto& c : cases) {
    auto ws = open();
    c.answer(*ws, readChallenge(*ws));
    EXPECT_EQ(closeStatus(*ws), c.status) << c.name;
  }
}

TEST_F(RunningServer, OriginIsCheckedPerRequest) {
  startServer();
  auto upgrade = [&](const std::string& origin) { return upgradeStatus(origin); };
  // Matches the Host header that upgradeStatus sends. Strict mode lets this origin through, and
  // also a request without an Origin header, as clients other than browsers send.
  const std::string same = "http://localhost:" + std::to_string(cfg_.WebUiPort);
  std::string logged = loggedBy([&] {
    EXPECT_EQ(upgrade(same), 101);
    EXPECT_EQ(upgrade(""), 101);
    EXPECT_EQ(upgrade("https://webui.tunlab.example"), 403);
    EXPECT_EQ(upgrade("http://evil.example:8080"), 403);
    EXPECT_EQ(upgrade("http://a:b"), 403);
  });
  // An origin without a port is logged as the bare host, one with a port keeps it. The client's
  // port differs per connection, so the expected text ends at the colon.
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (webui.tunlab.example), 已拦截来自 127.0.0.1:"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (evil.example:8080), 已拦截来自 127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged.find("Web UI Origin 解析失败: parse \"http://a:b\": invalid port \":b\" after host"),
            std::string::npos);
  {
    // Server threads may read the mode at the same time. The block ends the lock before the next
    // request is made.
    std::unique_lock lk(cfg_.Mutex());
    cfg_.WebUiOriginMode = "tunlab";
  }
  // Inside a capture, so its Warn is written before the next capture starts.
  logged = loggedBy([&] {
    // This mode admits the project's own site on top, while a foreign origin is still refused.
    EXPECT_EQ(upgrade("https://webui.tunlab.example"), 101);
    EXPECT_EQ(upgrade("http://evil.example:8080"), 403);
  });
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (evil.example:8080)"), std::string::npos);
  {
    std::unique_lock lk(cfg_.Mutex());
    cfg_.WebUiOriginMode = "any";
  }
  logged = loggedBy([&] { EXPECT_EQ(upgrade("http://evil.example:8080"), 101); });
  EXPECT_EQ(logged, "");
}

TEST_F(RunningServer, UnprovenClientsAreDroppedAfterTheLimit) {
  startServer({.files = {}, .auth_limit = 300ms});
  auto ws = open();
  // Read here so that closeStatus meets the end of the connection and not the challenge.
  readChallenge(*ws);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closeStatus(*ws), -1);
  // The server's limit began to run before the challenge reached the client, so slightly less than
  // 300 ms may remain from this clock's start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // One that answers in time stays.
  auto ok = open();
  answer(*ok, "zelk-1-response", proof(readChallenge(*ok)));
  // Longer than the 300 ms limit, so the call below works only if the proof ended the countdown.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(callLogin(*ok, 1), "trusted");
}

TEST_F(RunningServer, PendingClientsAreLimited) {
  startServer({.files = {}, .max_pending_auth = 2});
  auto a = open();
  auto b = open();
  const std::string challenge_a = readChallenge(*a);
  readChallenge(*b);
  auto status = [&] { return upgradeStatus(); };
  // Refused during the upgrade, so a client over the limit gets a plain HTTP status and no
  // challenge.
  EXPECT_EQ(status(), 503);
  // A client that proves the password frees its place...
  answer(*a, "zelk-1-response", proof(challenge_a));
  // The reply shows that the server has dealt with the proof, so the place is free before the next
  // client asks for it.
  EXPECT_EQ(callLogin(*a, 1), "trusted");
  auto c = open();
  readChallenge(*c);
  EXPECT_EQ(status(), 503);
  // ...and so does one that leaves.
  b->next_layer().close();
  bool freed = false;
  // The server learns of the closed socket a little later, so this tries for about two seconds
  // (200 times 10 ms). A refused attempt takes no place, and the first admitted one ends the loop.
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = status() == 101;
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
}

TEST_F(RunningServer, StopKeepsHandedOverConnections) {
  startServer();
  auto ws = open();
  answer(*ws, "zelk-1-response", proof(readChallenge(*ws)));
  EXPECT_EQ(callLogin(*ws, 1), "trusted");
  // Still unproven when Stop is called, so the Web UI server holds it, while the first connection
  // already belongs to the RPC server.
  auto pending = open();
  readChallenge(*pending);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop must not wait until the unproven client answers or runs out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(callLogin(*ws, 2), "trusted");
  // The unproven client is cut off without a close frame.
  EXPECT_EQ(closeStatus(*pending), -1);
  beast::error_code ec;
  tcp::socket s(ioc_);
  s.connect(endpoint(), ec);
  // The listener is closed as well, so a new connection is refused.
  EXPECT_TRUE(ec);
}

TEST_F(RunningServer, ServesALargeFileWholeAndInRanges) {
  startServer();
  EXPECT_EQ(httpGet("/big.bin").body(), bigFile());
  beast::tcp_stream s(connect());
  auto req = getRequest("/big.bin");
  // Both ends of a byte range are included: 10999999 - 10000000 + 1 gives the 1000000 bytes
  // compared below. The total in the reply is 16 << 20, or 16777216.
  req.set(http::field::range, "bytes=10000000-10999999");
  http::response<http::string_body> res;
  ASSERT_FALSE(fetch(s, req, res));
  EXPECT_EQ(res.result(), http::status::partial_content);
  EXPECT_EQ(res[http::field::content_range], "bytes 10000000-10999999/16777216");
  EXPECT_EQ(res.body(), bigFile().substr(10000000, 1000000));
}

TEST_F(RunningServer, HttpClientThatStopsReadingIsDropped) {
  startServer({.files = {}, .write_limit = 300ms});
  beast::tcp_stream slow(connect("127.0.0.1", 4096));
  // Names the client by its own port, so a warning about another connection cannot match. The port
  // is read now, while the socket is surely open.
  const std::string warn = "客户端长时间未接收数据, 已断开连接 (HTTP 127.0.0.1:" +
                           std::to_string(slow.socket().local_endpoint().port()) + ")";
  const std::string logged = loggedBy([&] {
    // Taken before the request is sent, so the stall begins later and the measured time cannot
    // fall short of the limit.
    const auto start = std::chrono::steady_clock::now();
    http::write(slow, getRequest("/big.bin"));
    EXPECT_EQ(httpGet("/assets/app.js").body(), "app();");  // the server does not wait for it
    ASSERT_TRUE(logShows(warn));                            // or the reads below would wait for ever
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // What the kernel had buffered arrives, then the end.
    std::size_t received = 0;
    // The loop ends on whatever error closes the stream, be it a clean end or a reset.
    beast::error_code ec;
    std::array<char, 65536> buf;
    while (!ec) received += slow.socket().read_some(asio::buffer(buf), ec);
    // Fewer bytes than the file has show that the server gave up on the transfer instead of
    // finishing it.
    EXPECT_LT(received, bigFile().size());
  });
  // One stalled client gives one warning, not one for each write that was waiting.
  EXPECT_EQ(count(logged, warn), 1u) << logged;
}

TEST_F(RunningServer, WebSocketClientThatStopsReadingIsDropped) {
  startServer({.files = {}, .write_limit = 300ms});
  auto other = proven();
  auto slow = proven("127.0.0.1", 4096);
  const std::string warn = "客户端长时间未接收数据, 已断开连接 (WebSocket 127.0.0.1:" +
                           std::to_string(slow->next_layer().local_endpoint().port()) + ")";
  const std::string logged = loggedBy([&] {
    const auto start = std::chrono::steady_clock::now();
    call(*slow, 1, "Flood");
    // A second connection is answered, so a stalled writer holds up only its own client.
    EXPECT_EQ(callLogin(*other, 2), "trusted");  // while the flood's writer waits
    std::optional<std::string> end;
    // Waits for the handler's last word, which arrives once its send has failed. The elapsed time
    // checked next shows that it was held for the full write limit first.
    EXPECT_EQ(floodEnds().RecvFor(20s, end), util::RecvStatus::kOk);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_NE(end.value_or("").find("timeout"), std::string::npos) << end.value_or("");
    EXPECT_TRUE(logShows(warn));
    EXPECT_EQ(callLogin(*other, 3), "trusted");
  });
  EXPECT_EQ(count(logged, warn), 1u) << logged;
}

TEST_F(RunningServer, ConnectionsAreCappedPerPeerAndOverall) {
  startServer({.files = {}, .max_connections = 3, .max_connections_per_peer = 2});
  http::response<http::string_body> res;
  // Each connection is known to be held once it has been answered.
  auto held = [&](const std::string& local) {
    // The connection goes back to the caller open, and it keeps its place for as long as the
    // caller holds it.
    auto s = std::make_unique<beast::tcp_stream>(connect(local));
    EXPECT_FALSE(fetch(*s, getRequest("/"), res)) << local;
    return s;
  };
  // A connection over the cap is closed without an HTTP answer, so a refusal shows as a fetch
  // error. If it was admitted, its place is given back when the stream goes out of scope.
  auto refused = [&](const std::string& local) {
    beast::tcp_stream s(connect(local));
    return static_cast<bool>(fetch(s, getRequest("/"), res));
  };
  auto a1 = held("127.0.0.1");
  auto a2 = held("127.0.0.1");
  EXPECT_TRUE(refused("127.0.0.1"));  // this peer's cap
  // Now three places are taken. The second address has one of its two, so its next connection can
  // only fail on the overall cap.
  auto b1 = held("127.0.0.2");
  EXPECT_TRUE(refused("127.0.0.2"));  // everyone's cap
  // The others are unaffected, and a closed connection gives its place back.
  EXPECT_FALSE(fetch(*a2, getRequest("/"), res));
  EXPECT_FALSE(fetch(*b1, getRequest("/"), res));
  a1.reset();
  bool admitted = false;
  // The server notices the closed connection on its own threads, so the test retries for about two
  // seconds.
  for (int i = 0; i < 200 && !admitted; ++i) {
    admitted = !refused("127.0.0.1");
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(RunningServer, PendingPlacesAreCappedPerPeer) {
  startServer({.files = {}, .max_pending_per_peer = 1});
  auto a = open("127.0.0.1");
  const std::string challenge = readChallenge(*a);
  // The first address has used its only pending place. The next line shows that another address is
  // not affected by that.
  EXPECT_EQ(upgradeStatus("", "127.0.0.1"), 503);
  EXPECT_EQ(upgradeStatus("", "127.0.0.2"), 101);
  answer(*a, "zelk-1-response", proof(challenge));
  // Waiting for the reply makes sure that the proof has been handled and the place freed before
  // the last check.
  EXPECT_EQ(callLogin(*a, 1), "trusted");
  EXPECT_EQ(upgradeStatus("", "127.0.0.1"), 101);
}

// Waits are measured from the send of the wrong answer, which comes before
// the failure that starts its wait: a loaded machine can only lengthen them.
TEST_F(RunningServer, WrongPasswordsAreRefusedLaterAndARightOneGetsInAtOnce) {
  startServer({.files = {}, .proof_delay = 250ms, .proof_delay_max = 10s});
  using Clock = std::chrono::steady_clock;
  // Opened ahead, so the answers follow one another at once.
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> ws;
  std::vector<std::string> challenges;
  // All six wait unproven at once from one address, so the default pending limits must allow at
  // least six.
  for (int i = 0; i < 6; ++i) {
    ws.push_back(open());
    challenges.push_back(readChallenge(*ws.back()));
  }
  // Returns the time from sending the answer to its outcome, which is a Login reply for a right
  // proof and the 1008 close for a wrong one.
  auto answered = [&](std::size_t i, bool right) {
    const auto sent = Clock::now();
    answer(*ws[i], "zelk-1-response", proof(challenges[i] + (right ? "" : "x")));
    if (right) {
      EXPECT_EQ(callLogin(*ws[i], 1), "trusted") << i;
    } else {
      EXPECT_EQ(closeStatus(*ws[i]), 1008) << i;
    }
    return Clock::now() - sent;
  };
  // The wait starts at proof_delay and doubles with each failure: 250, 500, 1000 and 2000 ms.
  EXPECT_GE(answered(0, false), 250ms);
  EXPECT_GE(answered(1, false), 500ms);
  EXPECT_GE(answered(2, false), 1000ms);
  EXPECT_GE(answered(3, false), 2000ms);
  // A fifth guess would wait 4 s; the password itself is not held back.
  EXPECT_LT(answered(4, true), 1500ms);
  // And it cleared the count: the next failure costs the first step again.
  const auto again = answered(5, false);
  EXPECT_GE(again, 250ms);
  // If the count had been kept, this would be the fifth failure and wait 4000 ms. The bound lies
  // well between that and the expected 250 ms, which leaves room for a slow machine.
  EXPECT_LT(again, 2000ms);
}

// What keeps guessing slow when the right answer is not held: a refused
// guess keeps its pending place until its wait has passed, so an address
// gets no more guesses per wait than it may hold places.
TEST_F(RunningServer, ARefusedGuessHoldsItsPlaceUntilItsWaitEnds) {
  // The wait is long enough for the second upgrade to be tried while it still runs.
  startServer({.files = {}, .max_pending_per_peer = 1, .proof_delay = 1500ms});
  auto a = open();
  const auto sent = std::chrono::steady_clock::now();
  answer(*a, "zelk-1-response", proof(readChallenge(*a) + "x"));
  // The place is held from the upgrade on, so this is refused whether or not the server has
  // already looked at the proof.
  EXPECT_EQ(upgradeStatus("", "127.0.0.1"), 503);
  EXPECT_EQ(closeStatus(*a), 1008);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
  // The place is given back as the refused connection's session ends, which
  // follows its close frame by a moment.
  EXPECT_TRUE(testing::Eventually([&] { return upgradeStatus("", "127.0.0.1") == 101; }, 2s));
}

// ---- the limits on their own ------------------------------------------------

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(PeerKey, MapsIPv4AndKeepsAnIPv6Network) {
  EXPECT_EQ(PeerKey(addr("192.0.2.7")), addr("192.0.2.7"));
  EXPECT_EQ(PeerKey(addr("::ffff:192.0.2.7")), addr("192.0.2.7"));
  // An IPv6 address is cut to its first 64 bits, so a client that changes address within its own
  // network still counts as one peer. An IPv4 address written as IPv6 counts as the IPv4 one.
  EXPECT_EQ(PeerKey(addr("2001:db8:1:2:aaaa::1")), addr("2001:db8:1:2::"));
  EXPECT_NE(PeerKey(addr("2001:db8:1:3::1")), PeerKey(addr("2001:db8:1:2::1")));
}

TEST(PeerQuota, CapsEachPeerAndEveryone) {
  // Three places overall, at most two for one peer.
  auto quota = std::make_shared<PeerQuota>(3, 2);
  auto a1 = quota->TryTake(addr("10.0.0.1"));
  auto a2 = quota->TryTake(addr("10.0.0.1"));
  ASSERT_TRUE(a1 && a2);
  // One place is still free overall, so only the peer's own cap can refuse this.
  EXPECT_FALSE(quota->TryTake(addr("10.0.0.1")));
  auto b1 = quota->TryTake(addr("10.0.0.2"));
  ASSERT_TRUE(b1);
  // This peer holds nothing, so here it is the overall cap that refuses.
  EXPECT_FALSE(quota->TryTake(addr("10.0.0.3")));
  b1.reset();
  // A free place overall does not lift the peer's own cap.
  EXPECT_FALSE(quota->TryTake(addr("10.0.0.1")));
  // The place taken here is given back at the end of the statement, as nothing keeps it.
  EXPECT_TRUE(quota->TryTake(addr("10.0.0.3")));
  a1.reset();
  EXPECT_TRUE(quota->TryTake(addr("10.0.0.1")));
}

TEST(ProofThrottle, WaitDoublesPerFailureUpToTheCap) {
  using Clock = ProofThrottle::Clock;
  ProofThrottle throttle(500ms, 30s);
  const auto peer = addr("10.0.0.1");
  // The throttle is told the time by its caller, so these tests step through minutes of waiting
  // without sleeping.
  Clock::time_point now;
  // Doubling would give 32000 ms at the seventh failure. The cap holds it at 30000 ms, there and
  // from then on.
  for (auto want : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}) {
    EXPECT_EQ(throttle.Failed(peer, now), want);
    now += want;  // the next guess comes as soon as the last was refused
  }
  // Failures are counted per peer, so a new address starts at the first step.
  EXPECT_EQ(throttle.Failed(addr("10.0.0.2"), now), 500ms);
  throttle.Passed(peer);
  EXPECT_EQ(throttle.Failed(peer, now), 500ms);
}

TEST(ProofThrottle, QuietPeersStartOverAndTheTableIsBounded) {
  // First step 1 s, cap 8 s, and room for two peers.
  ProofThrottle throttle(1s, 8s, 2);
  const auto a = addr("10.0.0.1"), b = addr("10.0.0.2"), c = addr("10.0.0.3");
  ProofThrottle::Clock::time_point now;
  EXPECT_EQ(throttle.Failed(a, now), 1s);
  EXPECT_EQ(throttle.Failed(a, now + 1s), 2s);  // waits until 3 s
  // Quiet for longer than the cap after the wait ended: the first step again.
  EXPECT_EQ(throttle.Failed(a, now + 12s), 1s);  // until 13 s
  EXPECT_EQ(throttle.Failed(b, now + 20s), 1s);
  EXPECT_EQ(throttle.Failed(b, now + 21s), 2s);  // until 23 s
  // A third peer pushes out the one whose wait ends first (a), which then
  // comes back as new and pushes out c.
  EXPECT_EQ(throttle.Failed(c, now + 21s), 1s);
  // At 21 s the wait of c ends at 22 s and that of b at 23 s, so c is the one to go.
  EXPECT_EQ(throttle.Failed(a, now + 21s), 1s);
  // The entry of b outlived both replacements with its two failures, so the third one waits 4 s.
  EXPECT_EQ(throttle.Failed(b, now + 23s), 4s);
}

TEST(WebUiServerTls, ServesOverTls) {
  TempDir dir;
  ASSERT_FALSE(config::GenerateWebUiCert(dir / "c.crt", dir / "c.key"));
  OrvexRpcServer rpc(methods());
  config::Config cfg;
  // The host stays at its default, which the log line below shows to be localhost.
  cfg.WebUiPort = FreePort();
  cfg.WebUiPass = kPass;
  cfg.WebUiCert = dir / "c.crt";
  cfg.WebUiCertKey = dir / "c.key";
  auto server = NewWebUiServer(rpc, cfg, {.files = appFiles()});
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->Tls());
  const std::string logged = loggedBy([&] { server->Start(); });
  EXPECT_NE(logged.find("Web UI (TLS) 已在 localhost:" + std::to_string(cfg.WebUiPort) + " 启动"), std::string::npos);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);  // self-signed
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  // The TCP connection is made on the lowest layer first, because the TLS handshake needs a
  // connected stream.
  beast::get_lowest_layer(s).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(cfg.WebUiPort)));
  s.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, "/assets/app.js", 11};
  req.set(http::field::host, "localhost");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "app();");
  server->Stop();
}

}  // namespace
}  // namespace tunlab::rpc
