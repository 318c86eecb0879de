// Unary Mux calls per second over one authenticated Web UI WebSocket (the
// real WebUiServer and OrvexRpcServer, in process), next to a bare Beast
// WebSocket echo server answering the same frames, in the same run.
//
//   bench/mux [calls] [window]
//
// `window` calls are kept in flight (1: strict request and answer).
#include <utility>  // Boost 1.74's asio/awaitable.hpp uses std::exchange without it

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "grpc_service.pb.h"
#include "rpc/webui_server.h"
#include "testing/ports.h"
#include "testing/threads.h"
#include "transport.pb.h"
#include "util/channel.h"
#include "util/crypto.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace tunlab;
using testing::FreePort;

// Used on both sides: main puts it into the server's configuration and Authenticate computes its
// answer from it, so the two cannot drift apart.
constexpr const char* kPass = "bench-password";

// The control table's shape with a handler as cheap as ClearLog's, so the
// figure is the transport's.
const rpc::MethodTable& methods() {
  static const rpc::MethodTable table = [] {
    rpc::MethodTable t("TunlabService");
    t.Add(rpc::NeverBlocks(rpc::Unary<::Empty, ::Empty>("ClearLog", rpc::RemoteAccess::kAllowed,
                                                        [](const rpc::CallContext&, const ::Empty&) {
                                                          return util::Result<::Empty>(::Empty());
                                                        })));
    return t;
  }();
  return table;
}

// A bare echo server: one strand, read a message, write it back.
class EchoServer {
 public:
  // Serves a single connection: the accept is issued once and not renewed, so a second client
  // would get no answer. All handlers run on the one thread that calls ioc_.run(), which is why
  // ws_ and buf_ need no lock.
  explicit EchoServer(int port)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port))) {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
      ws_->async_accept([this](beast::error_code ec) {
        if (!ec) read();
      });
    });
    // Started after the accept is queued, because run() returns as soon as the context has no work
    // left.
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    // A read is usually still pending here and would keep run() going; stop() makes it return, so
    // that the join can finish.
    ioc_.stop();
    thread_.join();
  }

 private:
  void read() {
    // async_read appends to the buffer, so without this each echo would also carry the earlier
    // messages. The buffer is free to clear because the next read starts from the write's
    // completion handler.
    buf_.clear();
    ws_->async_read(buf_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Beast sends text messages by default, and text must be valid UTF-8, which serialized
      // protobuf need not be.
      ws_->binary(true);
      ws_->async_write(buf_.data(), [this](beast::error_code ec, std::size_t) {
        if (!ec) read();
      });
    });
  }

  // Declared first, so it is destroyed after the acceptor and the stream that are bound to it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::jthread thread_;
};

// Both ends of an in-memory message connection: the Mux server alone,
// without a socket, for telling its own cost from the WebSocket's.
class MemoryConn final : public rpc::MessageConnection {
 public:
  std::optional<std::string> Read() override { return to_server.Recv(); }
  // The view is copied into a string of its own, so the queued message does not depend on the
  // caller's buffer. A refused send becomes an error for the server.
  util::Error Write(std::string_view message) override {
    return to_client.Send(std::string(message)) ? util::Error() : util::Error::New("closed");
  }
  // Closes both directions, since the server reads from one channel and the benchmark from the
  // other.
  void Close() override {
    to_server.Close();
    to_client.Close();
  }
  util::Channel<std::string> to_server{64};
  util::Channel<std::string> to_client{64};
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "mux: %s\n", why.c_str());
  std::exit(1);
}

// A figure of calls that failed would be no figure: every answer must be an OK.
void checkAnswered(const std::string& bytes) {
  ::Mux reply;
  if (!reply.ParseFromString(bytes)) fail("an answer that is no Mux frame");
  if (reply.service_code() != "OK") fail("a call answered " + reply.service_code() + ": " + reply.method_message());
}

double runInMemory(rpc::OrvexRpcServer& server, int calls, int window) {
  auto conn = std::make_shared<MemoryConn>();
  std::jthread offer([&] { (void)server.Incoming(rpc::OrvexRpcAddr{rpc::kPeerTrusted}, conn); });
  ::Mux mux;
  mux.set_ctl(::Mux_Control_New);
  mux.set_service_code("TunlabService");
  mux.set_method_message("ClearLog");
  int sent = 0;
  auto send = [&] {
    mux.set_id(static_cast<std::uint32_t>(++sent));
    conn->to_server.Send(mux.SerializeAsString());
  };
  const auto start = std::chrono::steady_clock::now();
  while (sent < window && sent < calls) send();
  for (int got = 0; got < calls; ++got) {
    auto reply = conn->to_client.Recv();
    if (!reply) fail("the in-memory link closed");
    checkAnswered(*reply);
    if (sent < calls) send();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  conn->Close();
  return calls / took.count();
}

using Client = websocket::stream<tcp::socket>;

std::unique_ptr<Client> dial(asio::io_context& ioc, int port, const char* path) {
  auto ws = std::make_unique<Client>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws->handshake("localhost", path);
  return ws;
}

void authenticate(Client& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  const auto challenge = nlohmann::json::parse(beast::buffers_to_string(buf.data()))["token"].get<std::string>();
  ws.text(true);
  ws.write(asio::buffer(
      nlohmann::json{{"v", "zelk-1-response"}, {"token", util::HexEncode(util::Hmac256(challenge, kPass))}}.dump()));
}

// Calls per second for `calls` ClearLog frames with `window` in flight.
// The echo returns the request itself; only the Mux server's answers are checked.
double run(Client& ws, int calls, int window, bool check) {
  ::Mux mux;
  mux.set_ctl(::Mux_Control_New);
  mux.set_service_code("TunlabService");
  mux.set_method_message("ClearLog");
  ws.binary(true);
  beast::flat_buffer buf;
  int sent = 0;
  auto send = [&] {
    mux.set_id(static_cast<std::uint32_t>(++sent));
    ws.write(asio::buffer(mux.SerializeAsString()));
  };
  const auto start = std::chrono::steady_clock::now();
  while (sent < window && sent < calls) send();
  for (int got = 0; got < calls; ++got) {
    buf.clear();
    ws.read(buf);
    if (check) checkAnswered(beast::buffers_to_string(buf.data()));
    if (sent < calls) send();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return calls / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 1;

  rpc::OrvexRpcServer mux_server(methods());
  std::jthread serve([&] { mux_server.Serve(); });
  config::Config cfg;
  cfg.WebUiPort = FreePort();
  cfg.WebUiPass = kPass;
  auto webui = rpc::NewWebUiServer(mux_server, cfg, {.files = embed::FileSet()});
  if (!webui) return 1;
  const std::size_t threads_before = tunlab::testing::ThreadCount();
  webui->Start();
  const std::size_t webui_threads = tunlab::testing::ThreadCount() - threads_before;
  const int echo_port = FreePort();
  EchoServer echo(echo_port);

  asio::io_context ioc;
  auto mux_ws = dial(ioc, static_cast<int>(cfg.WebUiPort), "/launcher/control");
  authenticate(*mux_ws);
  run(*mux_ws, calls / 10, window, true);  // warm-up
  const double mux_rate = run(*mux_ws, calls, window, true);
  mux_ws->next_layer().close();

  auto echo_ws = dial(ioc, echo_port, "/");
  run(*echo_ws, calls / 10, window, false);
  const double echo_rate = run(*echo_ws, calls, window, false);
  echo_ws->next_layer().close();

  const double memory_rate = runInMemory(mux_server, calls, window);

  fmt::print("calls {}, window {}\n", calls, window);
  fmt::print("Mux over the Web UI socket: {:10.0f} calls/s\n", mux_rate);
  fmt::print("bare WebSocket echo:        {:10.0f} round trips/s\n", echo_rate);
  fmt::print("ratio:                      {:10.1f} %\n", 100.0 * mux_rate / echo_rate);
  fmt::print("Mux server, in-memory link: {:10.0f} calls/s\n", memory_rate);
  fmt::print("Web UI threads, idle:       {:10}\n", webui_threads);
  webui->Stop();
  mux_server.Stop();
  return mux_rate > 0 ? 0 : 1;
}
