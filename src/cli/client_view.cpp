// `status` and `tunnels`: the daemon's state and its tunnel listing, as text
// for people or as one JSON document for scripts.
#include <ctime>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "log/log_line.h"
#include "util/helpers.h"

namespace tunlab::cli {

namespace {

using nlohmann::json;

json orNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Why the daemon is not ready, or empty when it is.
std::string notReadyReason(const ::DaemonStatus& st) {
  if (st.login() != ::User_Status_LoggedIn) return fmt::format("not logged in ({})", ::User_Status_Name(st.login()));
  if (st.tunnels_waiting() > 0) return fmt::format("{} enabled tunnel(s) not RUNNING", st.tunnels_waiting());
  return {};
}

void printStatus(const ::DaemonStatus& st) {
  const std::string login =
      st.login() == ::User_Status_LoggedIn
          ? "logged in as " + st.user_name()
          : Paint("33", ::User_Status_Name(st.login()) == "Pending" ? "logging in" : "not logged in");
  const std::int64_t up = static_cast<std::int64_t>(std::time(nullptr)) - st.started_at();
  fmt::print("tunlab-service {} (pid {}, up {})\n", st.version(), st.pid(), Duration(up));
  fmt::print("login:        {}\n", login);
  fmt::print("tunnels:      {} running, {} enabled, {} in all\n", st.tunnels_running(), st.tunnels_enabled(),
             st.tunnels_total());
  std::string update = ::SoftwareUpdate_Status_Name(st.update().status());
  if (st.update_interval() <= 0) update += " (checks are off)";
  fmt::print("update:       {}\n", update);
  fmt::print("web ui:       {}\n", st.webui_address().empty() ? "off" : st.webui_address());
  fmt::print("working dir:  {}\n", st.working_dir());
  fmt::print("log file:     {}\n", st.log_file().empty() ? "none" : st.log_file());
}

json statusJson(const ::DaemonStatus& st) {
  const bool in = st.login() == ::User_Status_LoggedIn;
  return {
      {"version", st.version()},
      {"logged_in", in},
      {"login", ::User_Status_Name(st.login())},
      {"user", in ? json(st.user_name()) : json(nullptr)},
      {"tunnels",
       {{"total", st.tunnels_total()}, {"enabled", st.tunnels_enabled()}, {"running", st.tunnels_running()}}},
      {"update",
       {{"status", ::SoftwareUpdate_Status_Name(st.update().status())},
        {"service_version", st.update().service_version()},
        {"frpc_version", st.update().frpc_version()}}},
      {"webui", orNull(st.webui_address())},
      {"working_dir", st.working_dir()},
      {"log_file", orNull(st.log_file())},
      {"pid", st.pid()},
      {"started_at", st.started_at()},
  };
}

std::string localAddress(const ::Tunnel& t) { return fmt::format("{}:{}", t.local_ip(), t.local_port()); }

json tunnelJson(const ::TunnelStatus& s) {
  const ::Tunnel& t = s.tunnel();
  json problem = nullptr;
  if (s.has_last_problem()) {
    problem = {{"time", s.last_problem().time()},
               {"level", ::Log_Level_Name(s.last_problem().level())},
               {"text", s.last_problem().text()}};
  }
  return {
      {"id", t.id()},
      {"name", t.name()},
      {"type", t.type()},
      {"node", orNull(s.node_name())},
      {"node_id", t.node()},
      {"enabled", t.enabled()},
      {"state", StateName(t.state())},
      {"local", localAddress(t)},
      {"remote", orNull(s.public_address())},
      {"up_bytes", s.stats().total_ul()},
      {"down_bytes", s.stats().total_dl()},
      {"connections", s.stats().connections()},
      {"restarts", s.restarts()},
      {"since", s.running_since() ? json(s.running_since()) : json(nullptr)},
      {"state_since", s.state_since()},
      {"last_error", problem},
      {"attempt", s.attempt()},
      {"next_try", s.next_try() ? json(s.next_try()) : json(nullptr)},
  };
}

// Columns on a terminal: East Asian wide characters take two.
std::size_t displayWidth(const std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4, cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2, cp = c & 0x1F;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x20000;
    w += wide ? 2 : 1;
  }
  return w;
}

const char* stateColour(::Tunnel_State s) {
  switch (s) {
    case ::Tunnel_State_RUNNING:
      return "32";
    case ::Tunnel_State_STARTED:
    case ::Tunnel_State_STOPPING:
      return "33";
    case ::Tunnel_State_CRASHED:
      return "31";
    default:
      return "2";
  }
}

void printTunnels(const ::TunnelList& list) {
  const std::int64_t now = std::time(nullptr);
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "TYPE", "NODE", "ON", "STATE", "LOCAL", "PUBLIC", "UP",
                                                 "DOWN", "CONN", "RESTARTS", "SINCE", "LAST PROBLEM"}};
  std::vector<const char*> colours = {nullptr};
  for (const auto& s : list.tunnels()) {
    const ::Tunnel& t = s.tunnel();
    std::string problem = "-";
    if (s.has_last_problem()) {
      problem = log::FormatTime(s.last_problem().time()) + " " + s.last_problem().text();
    }
    const bool figures = s.has_stats();
    std::string state = StateName(t.state());
    if (s.next_try()) {
      state += fmt::format(" (attempt {}, next try at {})", s.attempt(), log::FormatTime(s.next_try()));
    }
    rows.push_back({std::to_string(t.id()), t.name(), t.type(), s.node_name().empty() ? "-" : s.node_name(),
                    t.enabled() ? "yes" : "no", state, localAddress(t),
                    s.public_address().empty() ? "-" : s.public_address(),
                    figures ? util::HumanSize(static_cast<std::uint64_t>(s.stats().total_ul())) : "-",
                    figures ? util::HumanSize(static_cast<std::uint64_t>(s.stats().total_dl())) : "-",
                    figures ? std::to_string(s.stats().connections()) : "-", std::to_string(s.restarts()),
                    s.running_since() ? Duration(now - s.running_since()) : "-", problem});
    colours.push_back(stateColour(t.state()));
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& r : rows) {
    for (std::size_t c = 0; c + 1 < r.size(); ++c) width[c] = std::max(width[c], displayWidth(r[c]));
  }
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    for (std::size_t c = 0; c < r.size(); ++c) {
      std::string cell = r[c];
      const std::size_t pad = c + 1 < r.size() ? width[c] - displayWidth(cell) + 2 : 0;
      if (c == 5 && colours[i]) cell = Paint(colours[i], cell);
      if (i == 0) cell = Paint("1", cell);
      out += cell + std::string(pad, ' ');
    }
    out += "\n";
  }
  if (list.tunnels().empty()) out += "(no tunnels)\n";
  fmt::print("{}", out);
}

}  // namespace

util::Error RunStatus(const Invocation& in) {
  if (!in.args.empty()) return Usage("status takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  auto st = (*daemon)->GetStatus();
  if (!st) return st.Err();
  if (in.flags.client.json) {
    fmt::print("{}\n", statusJson(*st).dump(2));
  } else {
    printStatus(*st);
  }
  if (std::string why = notReadyReason(*st); !why.empty()) return NotReady("not ready: " + why);
  return {};
}

util::Error RunTunnels(const Invocation& in) {
  if (!in.args.empty()) return Usage("tunnels takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  auto list = (*daemon)->ListTunnels();
  if (!list) return list.Err();
  if (in.flags.client.json) {
    json all = json::array();
    for (const auto& s : list->tunnels()) all.push_back(tunnelJson(s));
    fmt::print("{}\n", all.dump(2));
  } else {
    printTunnels(*list);
  }
  return {};
}

// The text as the metrics listener serves it, for the textfile collector of
// a node exporter and for hosts where another port is unwelcome.
util::Error RunMetrics(const Invocation& in) {
  if (!in.args.empty()) return Usage("metrics takes no arguments");
  auto daemon = Daemon::Connect(in.flags.client.socket);
  if (!daemon) return daemon.Err();
  auto text = (*daemon)->GetMetrics();
  if (!text) return text.Err();
  fmt::print("{}", text->text());
  return {};
}

}  // namespace tunlab::cli
