// The Web UI clients: the challenge, Mux frames in and out, and the stalled
// variant.
#include "webui_clients.h"

#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <future>
#include <random>

#include "grpc_service.pb.h"
#include "util/crypto.h"

namespace tunlab::soak {

namespace {

namespace websocket = beast::websocket;

// onFrame matches these ids before it looks for a waiting unary call, so a unary call must not use
// 1, 2 or 3.
constexpr std::uint32_t kLogCall = 1, kTunnelsCall = 2, kStatsCall = 3;
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 3> kStreams = {
    {{kLogCall, "StreamLog"}, {kTunnelsCall, "StreamTunnels"}, {kStatsCall, "StreamStats"}}};
constexpr int kDataCtl = 4, kDataCloseCtl = 6;
// Small enough that the log backlog alone fills it.
constexpr int kStalledReceiveBuffer = 4096;

std::string newFrame(std::uint32_t id, std::string_view method, std::string payload = {}) {
  ::Mux mux;
  mux.set_ctl(::Mux_Control_New);
  mux.set_id(id);
  mux.set_payload(std::move(payload));
  mux.set_service_code("TunlabService");
  mux.set_method_message(std::string(method));
  return mux.SerializeAsString();
}

// Empty when the frame ends its call successfully.
std::string callError(const ::Mux& frame) {
  if (frame.ctl() == kDataCloseCtl) return {};
  if (frame.ctl() == ::Mux_Control_Close && frame.service_code() == "OK") return {};
  return fmt::format("{} {}", frame.service_code(), frame.method_message());
}

std::string switchPayload(std::int32_t id, bool enabled) {
  ::TunnelUpdate req;
  req.set_action(::TunnelUpdate_Action_Update);
  req.mutable_tunnel()->set_id(id);
  req.mutable_tunnel()->set_enabled(enabled);
  return req.SerializeAsString();
}

// A receive buffer size of 0 keeps the system's.
util::Error openSocket(tcp::socket& socket, int receive_buffer = 0) {
  beast::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec && receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  return ec ? util::Error::New("socket: " + ec.message()) : util::Error();
}

// To the Web UI port of 127.0.0.1. Each client comes from its own loopback
// address, as clients on many hosts would: the server caps connections per
// peer address.
util::Error connectTo(tcp::socket& socket, int port) {
  static std::atomic<unsigned> clients{0};
  const unsigned n = clients++;
  const asio::ip::address_v4 source(
      {127, 0, static_cast<unsigned char>(1 + n / 250 % 250), static_cast<unsigned char>(1 + n % 250)});
  beast::error_code ec;
  socket.bind({source, 0}, ec);
  if (ec) return util::Error::New("bind: " + ec.message());
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return ec ? util::Error::New("connect: " + ec.message()) : util::Error();
}

// The upgrade and the challenge, as the web app does them.
util::Error authenticate(WebSocket& ws, const std::string& password) {
  beast::error_code ec;
  ws.handshake("localhost", "/launcher/control", ec);
  beast::flat_buffer buf;
  if (!ec) ws.read(buf, ec);
  if (ec) return util::Error::New("handshake: " + ec.message());
  const auto hello = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  if (!hello.is_object() || !hello.contains("token")) return util::Error::New("no challenge");
  const std::string proof = util::HexEncode(util::Hmac256(hello["token"].get<std::string>(), password));
  ws.text(true);
  ws.write(asio::buffer(nlohmann::json{{"v", "zelk-1-response"}, {"token", proof}}.dump()), ec);
  ws.binary(true);
  return ec ? util::Error::New("answer: " + ec.message()) : util::Error();
}

}  // namespace

// ---- the healthy client -----------------------------------------------------

WebUiClient::WebUiClient(asio::io_context& ioc, std::string name, SwitchPlan plan)
    : ws_(tcp::socket(asio::make_strand(ioc))), timer_(ws_.get_executor()), tally_(std::move(name), plan) {}

util::Error WebUiClient::Connect(int port, const std::string& password) {
  if (util::Error err = openSocket(ws_.next_layer())) return err;
  if (util::Error err = connectTo(ws_.next_layer(), port)) return err;
  return authenticate(ws_, password);
}

void WebUiClient::Start() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    for (const auto& [id, method] : kStreams) self->send(newFrame(id, method));
    self->read();
    // The first call at a random point of the period spreads the clients' calls.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    self->scheduleCall(std::chrono::milliseconds(rng() % 1000));
  });
}

std::string WebUiClient::SwitchTunnel(std::int32_t id, bool enabled) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  asio::post(ws_.get_executor(), [self = shared_from_this(), payload = switchPayload(id, enabled), done]() mutable {
    self->call("UpdateTunnel", std::move(payload), [done](const ::Mux& frame) { done->set_value(callError(frame)); });
  });
  if (answer.wait_for(kCallLimit) != std::future_status::ready) return "UpdateTunnel unanswered";
  return answer.get();
}

void WebUiClient::Stop() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    // Set before the socket is closed, so that the read and write this breaks off are not counted
    // as errors.
    self->stopping_ = true;
    self->timer_.cancel();
    beast::error_code ignored;
    self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    self->ws_.next_layer().close(ignored);
  });
}

void WebUiClient::call(std::string_view method, std::string payload, Reply done) {
  const std::uint32_t id = next_id_++;
  pending_.emplace(id, std::move(done));
  send(newFrame(id, method, std::move(payload)));
}

void WebUiClient::send(std::string frame) {
  out_.push_back(std::move(frame));
  // A WebSocket stream allows one write at a time. A size of 1 means the queue was empty and no
  // write is running; otherwise the completion of the current write picks up the new frame.
  if (out_.size() == 1) writeNext();
}

void WebUiClient::writeNext() {
  // The buffer only points at the front frame, so the frame stays in the queue until the write has
  // completed.
  ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      if (!self->stopping_) self->tally_.Error("write: " + ec.message());
      // The failed frame stays at the front, so the queue never looks empty again and later sends
      // start no new write.
      return;
    }
    self->out_.pop_front();
    if (!self->out_.empty()) self->writeNext();
  });
}

void WebUiClient::read() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      if (!self->stopping_) self->tally_.Error("connection ended: " + ec.message());
      return;
    }
    ::Mux frame;
    const bool decoded = frame.ParseFromString(beast::buffers_to_string(self->in_.data()));
    // Emptied before the next read, which would otherwise append its message to this one.
    self->in_.consume(self->in_.size());
    if (decoded) {
      self->onFrame(frame);
    } else {
      self->tally_.Error("a message that is no Mux frame");
    }
    // Read again only after the frame is handled, so messages are processed in the order they
    // came. An undecodable message does not end the loop, a read error does.
    self->read();
  });
}

void WebUiClient::onFrame(const ::Mux& frame) {
  switch (frame.id()) {
    case kLogCall:
      return onStream<::Log>(frame, "StreamLog", [&](const ::Log& m) { tally_.OnLog(m); });
    case kTunnelsCall:
      return onStream<::TunnelUpdate>(frame, "StreamTunnels", [&](const ::TunnelUpdate& m) { tally_.OnTunnel(m); });
    case kStatsCall:
      return onStream<::StatsUpdate>(frame, "StreamStats", [&](const ::StatsUpdate&) { tally_.OnStats(); });
  }
  const auto it = pending_.find(frame.id());
  if (it == pending_.end()) return tally_.Error(fmt::format("an answer to call {}, which is not waiting", frame.id()));
  // Taken out of the map before it runs, so the handler may itself start a call and change
  // pending_.
  Reply done = std::move(it->second);
  pending_.erase(it);
  done(frame);
}

template <class Msg, class Fn>
void WebUiClient::onStream(const ::Mux& frame, std::string_view method, Fn&& fn) {
  Msg msg;
  if (frame.ctl() == kDataCtl && msg.ParseFromString(frame.payload())) return fn(msg);
  if (!stopping_) tally_.Error(fmt::format("{} ended: {}", method, callError(frame)));
}

void WebUiClient::scheduleCall(Clock::duration delay) {
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelling gives an error code, but a timer that had already expired when Stop ran comes
    // without one; stopping_ catches that case.
    if (ec || self->stopping_) return;
    self->periodicCall();
    self->scheduleCall(kCallPeriod);
  });
}

// One call at a time: a daemon that stops answering shows as one late call,
// not as a pile of them.
void WebUiClient::periodicCall() {
  if (waiting_since_) {
    if (!reported_late_ && Clock::now() - *waiting_since_ > kCallLimit) {
      reported_late_ = true;
      tally_.Error("ReloadNodes unanswered");
    }
    return;
  }
  waiting_since_ = Clock::now();
  reported_late_ = false;
  call("ReloadNodes", ::ReloadNodesRequest().SerializeAsString(), [this](const ::Mux& frame) {
    waiting_since_.reset();
    const std::string err = callError(frame);
    tally_.OnCall(err.empty(), "ReloadNodes: " + err);
  });
}

// ---- the stalled client -----------------------------------------------------

util::Error StalledWebUiClient::Open(int port, const std::string& password) {
  Close();
  ws_ = std::make_unique<WebSocket>(tcp::socket(ioc_));
  if (util::Error err = openSocket(ws_->next_layer(), kStalledReceiveBuffer)) return err;
  {
    std::lock_guard lk(fd_mu_);
    if (aborted_) return util::Error::New("aborted");
    fd_ = ws_->next_layer().native_handle();
  }
  if (util::Error err = connectTo(ws_->next_layer(), port)) return err;
  if (util::Error err = authenticate(*ws_, password)) return err;
  beast::error_code ec;
  for (const auto& [id, method] : kStreams) {
    if (!ec) ws_->write(asio::buffer(newFrame(id, method)), ec);
  }
  return ec ? util::Error::New("open streams: " + ec.message()) : util::Error();
}

void StalledWebUiClient::Close() {
  if (!ws_) return;
  {
    std::lock_guard lk(fd_mu_);
    // Withdrawn before the close, because the system may give the same number to another socket,
    // which a late Abort would then shut down.
    fd_ = -1;
  }
  beast::error_code ignored;
  ws_->next_layer().close(ignored);
  ws_.reset();
}

// Meant for another thread than the one in Open, so it leaves ws_ alone and touches only what
// fd_mu_ guards. Shutting down wakes a blocked read or write but leaves the descriptor for Close
// to release.
void StalledWebUiClient::Abort() {
  std::lock_guard lk(fd_mu_);
  aborted_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tunlab::soak
