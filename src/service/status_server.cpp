// The status service's handlers.
#include "service/status_server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "service/updater.h"
#include "util/version.h"

namespace tunlab::service {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Which records a log query keeps.
struct LogFilter {
  ::Log_Level min_level;
  std::string tunnel;

  bool Keeps(const ::Log& r) const { return r.level() >= min_level && (tunnel.empty() || RecordOfTunnel(r, tunnel)); }
};

// The newest records of the backlog that a query asks for, oldest first.
std::vector<::Log> backlogFor(log::Logger& logger, const ::LogQuery& q, const LogFilter& filter) {
  if (q.skip_backlog()) return {};
  std::vector<::Log> kept;
  for (::Log& r : logger.Backlog()) {
    if (filter.Keeps(r)) kept.push_back(std::move(r));
  }
  if (q.last() > 0 && kept.size() > static_cast<std::size_t>(q.last())) {
    kept.erase(kept.begin(), kept.end() - q.last());
  }
  return kept;
}

util::Error sendRecord(util::Sendable<::LogEvent>& out, const ::Log& record) {
  ::LogEvent e;
  *e.mutable_record() = record;
  return out.Send(e);
}

// The live part of a followed log. The subscription starts before the
// backlog is copied, so the first live records may be the backlog's last
// ones again; they are skipped while they come in the backlog's order.
class LiveLog final : public util::Sendable<::Log> {
 public:
  LiveLog(util::Sendable<::LogEvent>& out, const LogFilter& filter) : out_(out), filter_(filter) {}

  void Sent(const std::vector<::Log>& backlog) {
    for (const ::Log& r : backlog) sent_.push_back(r.SerializeAsString());
  }

  util::Error Send(const ::Log& record) override {
    // An empty record is the main loop's keep-alive: passed on, so a client
    // that has gone is noticed.
    if (record.ByteSizeLong() == 0) return out_.Send(::LogEvent());
    if (!filter_.Keeps(record)) return {};
    if (!sent_.empty() && record.category() != ::Log_Category_Alert) {
      const std::string bytes = record.SerializeAsString();
      auto at = std::find(sent_.begin(), sent_.end(), bytes);
      if (at != sent_.end()) {
        sent_.erase(sent_.begin(), at + 1);
        return {};
      }
      sent_.clear();  // past the overlap
    }
    return sendRecord(out_, record);
  }

 private:
  util::Sendable<::LogEvent>& out_;
  const LogFilter& filter_;
  std::deque<std::string> sent_;
};

class StatusServer {
 public:
  explicit StatusServer(StatusDeps deps) : d_(std::move(deps)), started_at_(std::time(nullptr)) {}

  util::Result<::DaemonStatus> GetStatus(const rpc::CallContext&, const ::Empty&) {
    ::DaemonStatus st;
    st.set_version(std::string(util::BuildVersion()));
    st.set_version_full(util::VersionFull());
    const ::User user = d_.session.GetUser();
    st.set_login(user.status());
    if (user.status() == ::User_Status_LoggedIn) st.set_user_name(user.name());
    for (const auto& [id, t] : d_.tunnels.Snapshot()) {
      st.set_tunnels_total(st.tunnels_total() + 1);
      const bool enabled = t->GetEnabled();
      const bool running = t->GetState() == ::Tunnel_State_RUNNING;
      if (enabled) st.set_tunnels_enabled(st.tunnels_enabled() + 1);
      if (running) st.set_tunnels_running(st.tunnels_running() + 1);
      if (enabled && !running) st.set_tunnels_waiting(st.tunnels_waiting() + 1);
    }
    *st.mutable_update() = d_.updater.State();
    st.set_update_interval(static_cast<std::int32_t>(d_.config.GetUpdateInterval()));
    std::error_code ec;
    st.set_working_dir(std::filesystem::current_path(ec).string());
    if (log::Logger* l = log::Default()) st.set_log_file(l->FilePath());
    if (d_.webui_address) st.set_webui_address(d_.webui_address());
    st.set_pid(static_cast<std::int32_t>(::getpid()));
    st.set_started_at(started_at_);
    return st;
  }

  util::Result<::TunnelList> ListTunnels(const rpc::CallContext&, const ::Empty&) {
    const ::NodeList nodes = d_.session.GetNodes();
    ::TunnelList list;
    for (const auto& [id, t] : d_.tunnels.Snapshot()) {
      Tunnel::Record r = t->GetRecord();
      ::TunnelStatus& s = *list.add_tunnels();
      const auto node = nodes.nodes().find(r.message.node());
      const bool known = node != nodes.nodes().end();
      s.set_node_name(known ? node->second.name() : std::string());
      s.set_public_address(PublicAddress(r.message, known ? node->second.host() : std::string()));
      if (r.stats) *s.mutable_stats() = *r.stats;
      s.set_restarts(r.restarts);
      const Tunnel::RestartInfo restart = t->Restart();
      s.set_attempt(restart.attempt);
      if (restart.next_try) s.set_next_try(std::chrono::system_clock::to_time_t(*restart.next_try));
      if (r.message.state() == ::Tunnel_State_RUNNING) s.set_running_since(r.state_since);
      s.set_state_since(r.state_since);
      for (const Tunnel::StateChange& c : r.history) {
        ::TunnelStateChange& h = *s.add_history();
        h.set_state(c.state);
        h.set_time(c.time);
      }
      if (r.last_problem) {
        s.mutable_last_problem()->set_time(r.last_problem->time);
        s.mutable_last_problem()->set_level(r.last_problem->level);
        s.mutable_last_problem()->set_text(r.last_problem->text);
      }
      *s.mutable_tunnel() = std::move(r.message);
    }
    return list;
  }

  util::Error ReadLog(const rpc::CallContext& ctx, const ::LogQuery& q, util::Sendable<::LogEvent>& out) {
    log::Logger* logger = log::Default();
    if (!logger) return util::Error::New("logger not running");
    const LogFilter filter{q.min_level(), q.tunnel()};
    const auto send_backlog = [&](LiveLog* live) -> util::Error {
      const std::vector<::Log> backlog = backlogFor(*logger, q, filter);
      for (const ::Log& r : backlog) {
        if (util::Error err = sendRecord(out, r)) return err;
      }
      if (live) live->Sent(backlog);
      ::LogEvent end;
      end.set_backlog_end(true);
      return out.Send(end);
    };
    if (!q.follow()) return send_backlog(nullptr);
    LiveLog live(out, filter);
    return logger->Broadcasts().Subscribe(
        live, [&](util::Sendable<::Log>&) { return send_backlog(&live); }, ctx.cancelled);
  }

  util::Result<::MetricsText> GetMetrics(const rpc::CallContext&, const ::Empty&) {
    ::MetricsText out;
    if (d_.metrics) out.set_text(d_.metrics());
    return out;
  }

 private:
  StatusDeps d_;
  const std::int64_t started_at_;
};

}  // namespace

std::string PublicAddress(const ::Tunnel& tunnel, const std::string& node_host) {
  const std::string& remote = tunnel.remote();
  if (remote.empty()) return {};
  // A port is published on the node; anything else is a domain of its own.
  if (allDigits(remote)) return node_host.empty() ? remote : node_host + ":" + remote;
  return remote;
}

bool RecordOfTunnel(const ::Log& record, const std::string& name) {
  switch (record.category()) {
    case ::Log_Category_Frpc:
      return record.source() == name;
    case ::Log_Category_Alert:
      // "隧道 <name> 启动成功" and the like.
      return record.source().starts_with("隧道 " + name + " ");
    default:
      return record.source() == "Tunnel/" + name;
  }
}

void AddStatusMethods(rpc::MethodTable& table, StatusDeps deps) {
  using enum rpc::RemoteAccess;
  auto s = std::make_shared<StatusServer>(std::move(deps));
  table
      .Add(kStatusServiceName,
           rpc::NeverBlocks(rpc::Unary<::Empty, ::DaemonStatus>(
               "GetStatus", kAllowed, [s](const rpc::CallContext& c, const ::Empty& r) { return s->GetStatus(c, r); })))
      .Add(kStatusServiceName, rpc::NeverBlocks(rpc::Unary<::Empty, ::TunnelList>(
                                   "ListTunnels", kAllowed,
                                   [s](const rpc::CallContext& c, const ::Empty& r) { return s->ListTunnels(c, r); })))
      .Add(kStatusServiceName, rpc::Unary<::Empty, ::MetricsText>("GetMetrics", kAllowed,
                                                                  [s](const rpc::CallContext& c, const ::Empty& r) {
                                                                    return s->GetMetrics(c, r);
                                                                  }))
      .Add(kStatusServiceName,
           rpc::Stream<::LogQuery, ::LogEvent>("ReadLog", kAllowed,
                                               [s](const rpc::CallContext& c, const ::LogQuery& q,
                                                   util::Sendable<::LogEvent>& out) { return s->ReadLog(c, q, out); }));
}

}  // namespace tunlab::service
