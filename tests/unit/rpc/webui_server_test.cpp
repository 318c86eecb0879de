// The Web UI server over real sockets: its creation rules, plain and TLS
// serving, the password challenge, the hand-over to an OrvexRpcServer, and
// the limits on clients that have not proved the password.
#include "rpc/webui_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/webui_cert.h"
#include "grpc_service.pb.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "transport.pb.h"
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
using tunlab::testing::ProcessLogEnvironment;
using tunlab::testing::TempDir;

constexpr const char* kPass = "correct horse";

LogCapture& Logs() {
  static LogCapture capture;
  return capture;
}
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessLogEnvironment(Logs()));

// The Service/WebUI lines logged by `fn`.
std::string LoggedBy(const std::function<void()>& fn) {
  Logs().Take();
  fn();
  std::string out;
  for (const ::Log& r : Logs().Take()) {
    if (r.source() == "Service/WebUI") out += r.data() + "\n";
  }
  return out;
}

const embed::FileSet& AppFiles() {
  static const embed::FileSet files(Files{{"index.html", "<html>start</html>"}, {"assets/app.js", "app();"}});
  return files;
}

// A method table with one unary method that echoes the caller kind.
const MethodTable& Methods() {
  static const MethodTable table = [] {
    MethodTable t("TunlabService");
    t.Add(Unary<::LoginRequest, ::LoginRequest>("Login", RemoteAccess::kDenied,
                                                [](const CallContext& ctx, const ::LoginRequest&) {
                                                  ::LoginRequest reply;
                                                  reply.set_token(ctx.peer_network);
                                                  return util::Result<::LoginRequest>(std::move(reply));
                                                }));
    return t;
  }();
  return table;
}

struct CreationCase {
  std::string name;
  std::string host = "localhost";
  std::int64_t port = 7102;
  std::string pass = kPass;
  std::string cert, key;
  bool created;
  std::string log;  // the expected Service/WebUI lines, without the level column
};

TEST(NewWebUiServer, CreationRules) {
  TempDir dir;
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
  OrvexRpcServer rpc(Methods());
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.WebUiHost = c.host;
    cfg.WebUiPort = c.port;
    cfg.WebUiPass = c.pass;
    cfg.WebUiCert = c.cert;
    cfg.WebUiCertKey = c.key;
    std::unique_ptr<WebUiServer> server;
    const std::string logged = LoggedBy([&] { server = NewWebUiServer(rpc, cfg, {.files = AppFiles()}); });
    EXPECT_EQ(server != nullptr, c.created) << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.log), std::string::npos) << c.name << ": " << logged;
    }
  }
}

TEST(NewWebUiServer, BypassListensOnTheHostWithoutThePrefix) {
  OrvexRpcServer rpc(Methods());
  config::Config cfg;
  cfg.WebUiHost = "this-breaks-webui-i-dont-care:0.0.0.0";
  cfg.WebUiPort = FreePort();
  cfg.WebUiPass = kPass;
  auto server = NewWebUiServer(rpc, cfg, {.files = AppFiles()});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Addr(), "0.0.0.0:" + std::to_string(cfg.WebUiPort));
  EXPECT_FALSE(server->Tls());
  const std::string logged = LoggedBy([&] { server->Start(); });
  EXPECT_NE(logged.find("Web UI 已在 0.0.0.0:" + std::to_string(cfg.WebUiPort) + " 启动"), std::string::npos);
}

// ---- a running server -------------------------------------------------------

class RunningServer : public ::testing::Test {
 protected:
  void StartServer(WebUiOptions options = {}) {
    cfg_.WebUiHost = "localhost";
    cfg_.WebUiPort = FreePort();
    cfg_.WebUiPass = kPass;
    cfg_.WebUiOriginMode = "strict";
    options.files = AppFiles();
    serve_ = std::jthread([this] { rpc_.Serve(); });
    server_ = NewWebUiServer(rpc_, cfg_, std::move(options));
    ASSERT_TRUE(server_);
    server_->Start();
  }

  void TearDown() override {
    if (server_) server_->Stop();
    rpc_.Stop();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  tcp::endpoint Endpoint() const {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(cfg_.WebUiPort));
  }

  // A WebSocket to the control route, upgraded, before the challenge.
  std::unique_ptr<websocket::stream<tcp::socket>> Open() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    ws->next_layer().connect(Endpoint());
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "other, tunlab-launcher-grpc");
    }));
    websocket::response_type res;
    ws->handshake(res, "localhost", "/launcher/control");
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "tunlab-launcher-grpc");
    return ws;
  }

  static std::string Challenge(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    const std::string text = beast::buffers_to_string(buf.data());
    EXPECT_TRUE(text.starts_with(R"({"v":"zelk-1-challenge","token":")")) << text;
    return nlohmann::json::parse(text)["token"].get<std::string>();
  }

  static std::string Proof(const std::string& challenge, bool upper = false) {
    std::string hex = util::HexEncode(util::Hmac256(challenge, kPass));
    if (upper) std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    return hex;
  }

  static void Answer(websocket::stream<tcp::socket>& ws, const std::string& v, const std::string& token) {
    ws.text(true);
    ws.write(asio::buffer(nlohmann::json{{"v", v}, {"token", token}}.dump()));
  }

  // Reads until the server closes; the close status, or -1 without a close frame.
  static int CloseStatus(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec == websocket::error::closed) return ws.reason().code;
    return -1;
  }

  static std::string CallLogin(websocket::stream<tcp::socket>& ws, std::uint32_t id) {
    ::Mux mux;
    mux.set_ctl(::Mux_Control_New);
    mux.set_id(id);
    mux.set_service_code("TunlabService");
    mux.set_method_message("Login");
    ws.binary(true);
    ws.write(asio::buffer(mux.SerializeAsString()));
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

  http::response<http::string_body> HttpGet(const std::string& target, const std::string& origin = "") {
    beast::tcp_stream s(ioc_);
    s.connect(Endpoint());
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(cfg_.WebUiPort));
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // The status of a WebSocket upgrade request; the connection is dropped after.
  int UpgradeStatus(const std::string& origin = "") {
    beast::tcp_stream s(ioc_);
    s.connect(Endpoint());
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
    http::read_header(s, buf, res);
    return res.get().result_int();
  }

  asio::io_context ioc_;
  config::Config cfg_;
  OrvexRpcServer rpc_{Methods()};
  std::jthread serve_;
  std::unique_ptr<WebUiServer> server_;
};

TEST_F(RunningServer, ServesTheAppAndRefusesPlainRequestsToTheSocket) {
  StartServer();
  EXPECT_EQ(HttpGet("/").body(), "<html>start</html>");
  EXPECT_EQ(HttpGet("/tunnels/3").body(), "<html>start</html>");
  EXPECT_EQ(HttpGet("/assets/app.js").body(), "app();");
  EXPECT_EQ(HttpGet("/launcher/control").result(), http::status::forbidden);
}

TEST_F(RunningServer, ProofOpensTheConnectionAsTrustedCaller) {
  StartServer();
  for (bool upper : {false, true}) {
    auto ws = Open();
    Answer(*ws, "zelk-1-response", Proof(Challenge(*ws), upper));
    EXPECT_EQ(CallLogin(*ws, 7), "trusted");
    EXPECT_EQ(CallLogin(*ws, 8), "trusted");
  }
}

TEST_F(RunningServer, BadAnswersAreClosedWithTheirStatus) {
  StartServer();
  struct Case {
    std::string name;
    std::function<void(websocket::stream<tcp::socket>&, const std::string&)> answer;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong proof", [](auto& ws, const std::string& c) { Answer(ws, "zelk-1-response", Proof(c + "x")); }, 1008},
      {"not hex", [](auto& ws, const std::string&) { Answer(ws, "zelk-1-response", "zz"); }, 1008},
      {"short proof", [](auto& ws, const std::string& c) { Answer(ws, "zelk-1-response", Proof(c).substr(0, 62)); },
       1008},
      {"echoed challenge", [](auto& ws, const std::string& c) { Answer(ws, "zelk-1-challenge", Proof(c)); }, 1002},
      {"not JSON",
       [](auto& ws, const std::string&) {
         ws.text(true);
         ws.write(asio::buffer(std::string("hello")));
       },
       1002},
      {"no version", [](auto& ws, const std::string& c) {
         ws.write(asio::buffer(nlohmann::json{{"token", Proof(c)}}.dump()));
       }, 1002},
  };
  for (const auto& c : cases) {
    auto ws = Open();
    c.answer(*ws, Challenge(*ws));
    EXPECT_EQ(CloseStatus(*ws), c.status) << c.name;
  }
}

TEST_F(RunningServer, OriginIsCheckedPerRequest) {
  StartServer();
  auto upgrade = [&](const std::string& origin) { return UpgradeStatus(origin); };
  const std::string same = "http://localhost:" + std::to_string(cfg_.WebUiPort);
  std::string logged = LoggedBy([&] {
    EXPECT_EQ(upgrade(same), 101);
    EXPECT_EQ(upgrade(""), 101);
    EXPECT_EQ(upgrade("https://webui.tunlab.example"), 403);
    EXPECT_EQ(upgrade("http://evil.example:8080"), 403);
    EXPECT_EQ(upgrade("http://a:b"), 403);
  });
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (webui.tunlab.example), 已拦截来自 127.0.0.1:"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (evil.example:8080), 已拦截来自 127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged.find("Web UI Origin 解析失败: parse \"http://a:b\": invalid port \":b\" after host"),
            std::string::npos);
  {
    std::unique_lock lk(cfg_.Mutex());
    cfg_.WebUiOriginMode = "tunlab";
  }
  // Inside a capture, so its Warn is written before the next capture starts.
  logged = LoggedBy([&] {
    EXPECT_EQ(upgrade("https://webui.tunlab.example"), 101);
    EXPECT_EQ(upgrade("http://evil.example:8080"), 403);
  });
  EXPECT_NE(logged.find("Origin 请求头检查未通过 (evil.example:8080)"), std::string::npos);
  {
    std::unique_lock lk(cfg_.Mutex());
    cfg_.WebUiOriginMode = "any";
  }
  logged = LoggedBy([&] { EXPECT_EQ(upgrade("http://evil.example:8080"), 101); });
  EXPECT_EQ(logged, "");
}

TEST_F(RunningServer, UnprovenClientsAreDroppedAfterTheLimit) {
  StartServer({.files = {}, .auth_limit = 300ms});
  auto ws = Open();
  Challenge(*ws);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CloseStatus(*ws), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // One that answers in time stays.
  auto ok = Open();
  Answer(*ok, "zelk-1-response", Proof(Challenge(*ok)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CallLogin(*ok, 1), "trusted");
}

TEST_F(RunningServer, PendingClientsAreLimited) {
  StartServer({.files = {}, .max_pending_auth = 2});
  auto a = Open();
  auto b = Open();
  const std::string challenge_a = Challenge(*a);
  Challenge(*b);
  auto status = [&] { return UpgradeStatus(); };
  EXPECT_EQ(status(), 503);
  // A client that proves the password frees its place...
  Answer(*a, "zelk-1-response", Proof(challenge_a));
  EXPECT_EQ(CallLogin(*a, 1), "trusted");
  auto c = Open();
  Challenge(*c);
  EXPECT_EQ(status(), 503);
  // ...and so does one that leaves.
  b->next_layer().close();
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = status() == 101;
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
}

TEST_F(RunningServer, StopKeepsHandedOverConnections) {
  StartServer();
  auto ws = Open();
  Answer(*ws, "zelk-1-response", Proof(Challenge(*ws)));
  EXPECT_EQ(CallLogin(*ws, 1), "trusted");
  auto pending = Open();
  Challenge(*pending);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(CallLogin(*ws, 2), "trusted");
  EXPECT_EQ(CloseStatus(*pending), -1);
  beast::error_code ec;
  tcp::socket s(ioc_);
  s.connect(Endpoint(), ec);
  EXPECT_TRUE(ec);
}

TEST(WebUiServerTls, ServesOverTls) {
  TempDir dir;
  ASSERT_FALSE(config::GenerateWebUiCert(dir / "c.crt", dir / "c.key"));
  OrvexRpcServer rpc(Methods());
  config::Config cfg;
  cfg.WebUiPort = FreePort();
  cfg.WebUiPass = kPass;
  cfg.WebUiCert = dir / "c.crt";
  cfg.WebUiCertKey = dir / "c.key";
  auto server = NewWebUiServer(rpc, cfg, {.files = AppFiles()});
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->Tls());
  const std::string logged = LoggedBy([&] { server->Start(); });
  EXPECT_NE(logged.find("Web UI (TLS) 已在 localhost:" + std::to_string(cfg.WebUiPort) + " 启动"), std::string::npos);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);  // self-signed
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(cfg.WebUiPort)));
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
