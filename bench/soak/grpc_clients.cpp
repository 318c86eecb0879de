// The gRPC clients: stream readers, the periodic call and the stalled variant.
#include "grpc_clients.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <random>

namespace tunlab::soak {

namespace {

// Flow-control windows this small fill with the first stream messages; the
// probe would otherwise widen them as the connection looks fast.
constexpr int kStalledWindow = 16 * 1024;

// Creating a channel does not connect it; waitConnected does that. The arguments are taken by
// value because one more is set here.
std::shared_ptr<grpc::Channel> dial(const std::string& socket_path, grpc::ChannelArguments args) {
  // A connection of its own, not one shared with the other clients' channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
}

// Starts the connection attempt if there is none yet and blocks for up to kCallLimit, 10 s.
util::Error waitConnected(grpc::Channel& channel) {
  if (channel.WaitForConnected(std::chrono::system_clock::now() + kCallLimit)) return {};
  return util::Error::New("gRPC socket: no connection");
}

// The deadline is a point in time, so it is set right before the call. Only unary calls get one:
// on the long-lived streams it would cut them off after 10 s.
void limitCall(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit); }

// An empty string means success, which is what SwitchTunnel promises its callers. A failure reads
// as code and message, so a missed deadline starts with 4.
std::string statusText(const grpc::Status& st) {
  return st.ok() ? std::string() : fmt::format("{} {}", static_cast<int>(st.error_code()), st.error_message());
}

}  // namespace

// ---- the healthy client -----------------------------------------------------

GrpcClient::GrpcClient(const std::string& socket_path, std::string name, SwitchPlan plan)
    : channel_(dial(socket_path, {})), stub_(::TunlabService::NewStub(channel_)), tally_(std::move(name), plan) {}

util::Error GrpcClient::Connect() { return waitConnected(*channel_); }

// One thread per stream, because a synchronous Read blocks, and one for the periodic call. A gRPC
// client context serves a single call, so the three in streams_ allow only one Start per client.
void GrpcClient::Start() {
  threads_.emplace_back([this] {
    follow<::Log>(
        "StreamLog", streams_[0], [this](auto* ctx) { return stub_->StreamLog(ctx, ::Empty()); },
        [this](const ::Log& m) { tally_.OnLog(m); });
  });
  threads_.emplace_back([this] {
    follow<::TunnelUpdate>(
        "StreamTunnels", streams_[1], [this](auto* ctx) { return stub_->StreamTunnels(ctx, ::Empty()); },
        [this](const ::TunnelUpdate& m) { tally_.OnTunnel(m); });
  });
  threads_.emplace_back([this] {
    follow<::StatsUpdate>(
        "StreamStats", streams_[2], [this](auto* ctx) { return stub_->StreamStats(ctx, ::Empty()); },
        [this](const ::StatsUpdate&) { tally_.OnStats(); });
  });
  threads_.emplace_back([this](std::stop_token stop) { callEverySecond(stop); });
}

std::string GrpcClient::SwitchTunnel(std::int32_t id, bool enabled) {
  ::TunnelUpdate req, resp;
  // Only the id and the enabled flag are filled in; the other tunnel fields stay unset in the
  // request.
  req.set_action(::TunnelUpdate_Action_Update);
  req.mutable_tunnel()->set_id(id);
  req.mutable_tunnel()->set_enabled(enabled);
  grpc::ClientContext ctx;
  limitCall(ctx);
  return statusText(stub_->UpdateTunnel(&ctx, req, &resp));
}

void GrpcClient::Stop() {
  // The flag is raised before the cancels, so a follow thread woken by one already sees it and
  // does not report the ended stream as an error. The exchange also turns a repeated Stop into a
  // no-op.
  if (stopping_.exchange(true)) return;
  for (auto& ctx : streams_) ctx.TryCancel();
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

// Hands on messages until Read returns false, then fetches the final status with Finish. A stream
// is meant to last until Stop, so an earlier end counts as an error even with an OK status, whose
// text is then empty.
template <class Msg, class Open, class Fn>
void GrpcClient::follow(std::string_view method, grpc::ClientContext& ctx, Open open, Fn fn) {
  std::unique_ptr<grpc::ClientReader<Msg>> reader = open(&ctx);
  Msg msg;
  while (reader->Read(&msg)) fn(msg);
  const grpc::Status st = reader->Finish();
  if (!stopping_) tally_.Error(fmt::format("{} ended: {}", method, statusText(st)));
}

void GrpcClient::callEverySecond(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // A random start spreads the clients' calls over the period.
  std::minstd_rand rng{std::random_device{}()};
  // Gives a first delay of 0 to 999 ms; later rounds wait kCallPeriod.
  Clock::duration wait = std::chrono::milliseconds(rng() % 1000);
  while (!cv.wait_for(lk, stop, wait, [] { return false; })) {
    wait = kCallPeriod;
    // A fresh context for each round, since gRPC does not allow one to be used for a second call.
    grpc::ClientContext ctx;
    limitCall(ctx);
    ::Empty resp;
    const grpc::Status st = stub_->ReloadNodes(&ctx, ::ReloadNodesRequest(), &resp);
    // Successes are reported too; the text then ends after the method name because statusText is
    // empty.
    tally_.OnCall(st.ok(), "ReloadNodes: " + statusText(st));
  }
}

// ---- the stalled client -----------------------------------------------------

struct StalledGrpcClient::Streams {
  // The contexts are declared before the readers and so destroyed after them, as a reader must not
  // outlive its context.
  grpc::ClientContext log_ctx, tunnels_ctx, stats_ctx;
  std::unique_ptr<grpc::ClientReader<::Log>> log;
  std::unique_ptr<grpc::ClientReader<::TunnelUpdate>> tunnels;
  std::unique_ptr<grpc::ClientReader<::StatsUpdate>> stats;
};

StalledGrpcClient::StalledGrpcClient(const std::string& socket_path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStalledWindow);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  channel_ = dial(socket_path, args);
  stub_ = ::TunlabService::NewStub(channel_);
}

StalledGrpcClient::~StalledGrpcClient() { Close(); }

// Can be called again to reconnect: the old streams are closed first and new contexts are made. If
// the connection fails, open_ stays empty and Close has nothing to do.
util::Error StalledGrpcClient::Open() {
  Close();
  if (util::Error err = waitConnected(*channel_)) return err;
  open_ = std::make_unique<Streams>();
  // None of the three readers is ever read. Messages fill the small flow-control window and then
  // hold up the sending side, which is the stall this client exists to produce.
  open_->log = stub_->StreamLog(&open_->log_ctx, ::Empty());
  open_->tunnels = stub_->StreamTunnels(&open_->tunnels_ctx, ::Empty());
  open_->stats = stub_->StreamStats(&open_->stats_ctx, ::Empty());
  return {};
}

// Cancelled calls end at once on this side, whatever the daemon does.
void StalledGrpcClient::Close() {
  if (!open_) return;
  // All three are cancelled before the first Finish, because Finish waits for its call to end and
  // these streams would not end by themselves.
  open_->log_ctx.TryCancel();
  open_->tunnels_ctx.TryCancel();
  open_->stats_ctx.TryCancel();
  (void)open_->log->Finish();
  (void)open_->tunnels->Finish();
  (void)open_->stats->Finish();
  open_.reset();
}

}  // namespace tunlab::soak
