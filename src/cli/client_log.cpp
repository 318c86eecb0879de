// `log`: the daemon's log records in the log file's line format (or one
// JSON object per record), the backlog first and with -f every new record.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "log/log_line.h"

namespace tunlab::cli {

namespace {

util::Result<::Log_Level> parseLevel(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (int l = ::Log_Level_Level_MIN; l <= ::Log_Level_Level_MAX; ++l) {
    std::string known = ::Log_Level_Name(static_cast<::Log_Level>(l));
    std::transform(known.begin(), known.end(), known.begin(), [](unsigned char c) { return std::tolower(c); });
    if (known == name) return static_cast<::Log_Level>(l);
  }
  return Usage(fmt::format("unknown level \"{}\": one of Debug, Info, Warn, Error, Fatal", name));
}

// Lines as the log file has them; in JSON one array of records, or with
// -f one object per line.
class Printer {
 public:
  Printer(bool json, bool follow) : json_(json), follow_(follow) {}
  ~Printer() {
    if (json_ && !follow_) fmt::print("{}\n", all_.dump(2));
  }

  void Print(const ::Log& r) {
    if (json_) {
      nlohmann::json j = {{"time", r.time()},
                          {"level", ::Log_Level_Name(r.level())},
                          {"category", ::Log_Category_Name(r.category())},
                          {"source", r.source()},
                          {"text", r.data()}};
      if (!follow_) {
        all_.push_back(std::move(j));
        return;
      }
      line_.clear();
      fmt::format_to(fmt::appender(line_), "{}\n", j.dump());
    } else {
      line_.clear();
      formatter_.AppendFileLine(line_, log::Entry{r.category(), r.level(), r.time(), r.source(), r.data()});
    }
    std::fwrite(line_.data(), 1, line_.size(), stdout);
  }

 private:
  const bool json_, follow_;
  nlohmann::json all_ = nlohmann::json::array();
  log::LineFormatter formatter_;
  fmt::memory_buffer line_;
};

}  // namespace

util::Error RunLog(const Invocation& in) {
  const ClientFlags& f = in.flags.client;
  if (!in.args.empty()) return Usage("log takes no arguments; name a tunnel with --tunnel");
  ::LogQuery q;
  if (f.lines == 0) q.set_skip_backlog(true);
  if (f.lines > 0) q.set_last(f.lines);
  if (f.lines < -1) return Usage("-n takes a number of records, 0 or more");
  q.set_follow(f.follow);
  if (!f.level.empty()) {
    auto level = parseLevel(f.level);
    if (!level) return level.Err();
    q.set_min_level(*level);
  }
  if (f.tunnels.size() > 1) return Usage("log follows one tunnel at most");
  auto daemon = Daemon::Connect(f.socket);
  if (!daemon) return daemon.Err();
  if (!f.tunnels.empty()) {
    auto list = (*daemon)->ListTunnels();
    if (!list) return list.Err();
    auto t = FindTunnel(*list, f.tunnels.front());
    if (!t) return t.Err();
    q.set_tunnel((*t)->tunnel().name());
  }
  grpc::ClientContext ctx;
  auto reader = (*daemon)->Status().ReadLog(&ctx, q);
  grpc::Status s;
  {
    Printer printer(f.json, f.follow);
    ::LogEvent e;
    bool live = false;
    while (reader->Read(&e)) {
      if (e.has_record()) printer.Print(e.record());
      if (e.backlog_end()) live = true;
      // Followed records are for someone watching now.
      if (live) std::fflush(stdout);
    }
    s = reader->Finish();
  }
  std::fflush(stdout);
  if (!s.ok()) return CallError(s);
  if (f.follow) return util::Error::New("the daemon ended the log stream (it is stopping)");
  return {};
}

}  // namespace tunlab::cli
