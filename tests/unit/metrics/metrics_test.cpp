// The collectors and the event counters as the exposition shows them: one
// series per tunnel and tunnel metric, nothing left of a removed tunnel,
// label values only from fixed sets, and the readiness verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace tunlab::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The families that carry one sample per tunnel. The tests loop over this list, so a new
// per-tunnel family is covered for count and removal once it is added here.
const std::vector<std::string> kTunnelFamilies = {
    "tunlab_tunnel_enabled",
    "tunlab_tunnel_running",
    "tunlab_tunnel_state",
    "tunlab_tunnel_info",
    "tunlab_tunnel_restarts_total",
    "tunlab_tunnel_sent_bytes_total",
    "tunlab_tunnel_received_bytes_total",
    "tunlab_tunnel_connections",
};

// Sample lines by metric name (the part before the labels or the value).
std::map<std::string, std::vector<std::string>> seriesOf(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Cuts at the first brace or space: "tunlab_logged_in 0" is filed under "tunlab_logged_in".
    // Histogram samples are filed under their full names, with suffixes such as _bucket and
    // _count.
    out[line.substr(0, line.find_first_of("{ "))].push_back(line);
  }
  return out;
}

// A table the test changes between scrapes.
struct Table {
  // Guards `rows` only; the two flags are read without it.
  std::mutex mu;
  std::vector<TunnelRow> rows;
  bool logged_in = true;
  bool ticking = true;

  // The callbacks hold `this`, so the table must outlive every Exposition built from its view.
  // Rows are copied out under the lock, so a scrape works on its own snapshot.
  ServiceView View() {
    return {[this] {
              std::lock_guard lk(mu);
              return rows;
            },
            [this] { return logged_in; }, [this] { return ticking; }};
  }
};

// By default an enabled, running tunnel. Any state other than kStateRunning gets the name
// "STARTED", even 0 or 4, so tests of those states should look at the number.
TunnelRow row(std::int32_t id, std::string name, bool enabled = true, int state = kStateRunning) {
  TunnelRow r;
  r.id = id;
  r.name = std::move(name);
  r.type = "tcp";
  r.node = 3;
  r.enabled = enabled;
  r.state = state;
  r.state_name = state == kStateRunning ? "RUNNING" : "STARTED";
  return r;
}

TEST(Collectors, ThousandTunnelsGiveThousandSeriesPerTunnelMetric) {
  Table t;
  for (int i = 1; i <= 1000; ++i) t.rows.push_back(row(i, "t" + std::to_string(i)));
  const Exposition e(t.View());
  const auto series = seriesOf(e.Text());
  for (const auto& name : kTunnelFamilies) {
    ASSERT_TRUE(series.contains(name)) << name;
    // An exact count catches both a dropped tunnel and a sample written twice.
    EXPECT_EQ(series.at(name).size(), 1000u) << name;
  }
}

TEST(Collectors, RemovedTunnelLeavesNoSeries) {
  Table t;
  t.rows = {row(1, "web"), row(2, "ssh"), row(3, "db")};
  const Exposition e(t.View());
  EXPECT_THAT(e.Text(), HasSubstr(R"(tunlab_tunnel_running{id="2",name="ssh"} 1)"));
  {
    // The lock must be released before the next Text(): the view's callback takes the same mutex,
    // which is not recursive, and would deadlock.
    std::lock_guard lk(t.mu);
    t.rows.erase(t.rows.begin() + 1);
  }
  const std::string text = e.Text();
  EXPECT_THAT(text, Not(HasSubstr("ssh")));
  EXPECT_THAT(text, Not(HasSubstr(R"(id="2")")));
  // A family with no samples is created empty by [] and counts as 0, so it fails the check instead
  // of throwing.
  for (const auto& name : kTunnelFamilies) EXPECT_EQ(seriesOf(text)[name].size(), 2u) << name;
  // A logout empties the table: the families stay, their series go.
  {
    std::lock_guard lk(t.mu);
    t.rows.clear();
  }
  const auto empty = seriesOf(e.Text());
  for (const auto& name : kTunnelFamilies) EXPECT_FALSE(empty.contains(name)) << name;
}

TEST(Collectors, ValuesFollowTheTable) {
  Table t;
  TunnelRow web = row(7, "web");
  web.restarts = 2;
  web.sent_bytes = 1234;
  web.received_bytes = 5678;
  web.connections = 3;
  TunnelRow off = row(8, "off", false, 0);
  // The name is a"b\c. In a label value the quote and the backslash are each escaped, giving
  // a\"b\\c in the expected lines. Enabled with state 4, it must still show running 0.
  TunnelRow crashed = row(9, "a\"b\\c", true, 4);
  t.rows = {web, off, crashed};
  t.logged_in = false;
  // A main loop that is not ticking shows as "tunlab_up 0".
  t.ticking = false;
  const std::string text = Exposition(t.View()).Text();
  for (const char* want : {
           R"(tunlab_tunnel_enabled{id="7",name="web"} 1)",
           R"(tunlab_tunnel_running{id="7",name="web"} 1)",
           R"(tunlab_tunnel_state{id="7",name="web"} 2)",
           R"(tunlab_tunnel_restarts_total{id="7",name="web"} 2)",
           R"(tunlab_tunnel_sent_bytes_total{id="7",name="web"} 1234)",
           R"(tunlab_tunnel_received_bytes_total{id="7",name="web"} 5678)",
           R"(tunlab_tunnel_connections{id="7",name="web"} 3)",
           R"(tunlab_tunnel_info{id="7",name="web",type="tcp",node="3"} 1)",
           R"(tunlab_tunnel_enabled{id="8",name="off"} 0)",
           R"(tunlab_tunnel_running{id="8",name="off"} 0)",
           R"(tunlab_tunnel_running{id="9",name="a\"b\\c"} 0)",
           R"(tunlab_tunnel_state{id="9",name="a\"b\\c"} 4)",
           "tunlab_logged_in 0",
           "tunlab_up 0",
       }) {
    // The newline pins the end of the value; without it, an expected "} 2" would also match "}
    // 25".
    EXPECT_THAT(text, HasSubstr(std::string(want) + "\n")) << want;
  }
  EXPECT_THAT(text, HasSubstr("tunlab_build_info{version=\""));
}

TEST(Collectors, ProcessMetricsComeFromProc) {
  // An empty view is enough here, since these values describe the process and not the tunnels.
  const auto series = seriesOf(Exposition({}).Text());
  auto value = [&](const std::string& name) {
    EXPECT_EQ(series.count(name), 1u) << name;
    // Returns -1 so that at() cannot throw; a missing metric still fails the count check above.
    // The value is the text after the last space.
    if (!series.contains(name)) return -1.0;
    const std::string& line = series.at(name).front();
    return std::stod(line.substr(line.rfind(' ') + 1));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e5);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_threads"), 1);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack, because time() drops the fraction. The lower bound expects the test
  // process to be less than an hour old.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
}

// Counts the samples of one metric whose line holds `labels`.
double counted(const std::string& name, const std::string& labels) {
  auto series = seriesOf(Exposition({}).Text());
  for (const auto& line : series[name]) {
    if (line.find(labels) != std::string::npos) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return 0;
}

TEST(Counters, LabelValuesComeFromFixedSets) {
  // The counters belong to the process and show up in every new Exposition, so earlier tests may
  // have raised them. Exact checks compare with a baseline, the others use "at least 1".
  const double udp = counted("tunlab_dns_lookups_total", R"(resolver="udp",result="ok")");
  // Fifty server addresses must fall into the single series resolver="udp", or the number of
  // series would grow with the peers seen.
  for (int i = 0; i < 50; ++i) CountDnsLookup("udp 192.0.2." + std::to_string(i) + ":53", "ok");
  CountDnsLookup("carrier-pigeon 1", "ok");
  // The unknown result text is counted as "error", so the "ok" series grows by exactly 50. The
  // unknown resolver above it goes to "other".
  CountDnsLookup("udp 192.0.2.1:53", "refused by a peer's free text");
  const auto dns = seriesOf(Exposition({}).Text())["tunlab_dns_lookups_total"];
  EXPECT_EQ(counted("tunlab_dns_lookups_total", R"(resolver="udp",result="ok")"), udp + 50);
  for (const auto& line : dns) {
    EXPECT_THAT(line, Not(HasSubstr("192.0.2"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("pigeon"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("refused"))) << line;
  }
  EXPECT_GE(counted("tunlab_dns_lookups_total", R"(resolver="other",result="ok")"), 1);
  EXPECT_GE(counted("tunlab_dns_lookups_total", R"(resolver="udp",result="error")"), 1);

  const double errors = counted("tunlab_log_records_total", R"(level="error")");
  CountLogRecord(3);
  CountLogRecord(99);  // not a level: not counted anywhere
  EXPECT_EQ(counted("tunlab_log_records_total", R"(level="error")"), errors + 1);
  // Five level series in all, so the record with level 99 has not added a sixth.
  EXPECT_EQ(seriesOf(Exposition({}).Text())["tunlab_log_records_total"].size(), 5u);

  // Endpoint argument 1 appears as endpoint="2". The 300 ms become 0.3 s, which falls within the
  // le="0.5" bucket.
  CountApiRequest(1, ApiResult::kBlocked, std::chrono::milliseconds(300));
  EXPECT_GE(counted("tunlab_api_requests_total", R"(endpoint="2",result="blocked")"), 1);
  EXPECT_GE(counted("tunlab_api_request_duration_seconds_count", ""), 1);
  EXPECT_GE(counted("tunlab_api_request_duration_seconds_bucket", R"(le="0.5")"), 1);

  const double before = counted("tunlab_control_clients", R"(transport="grpc")");
  {
    // Each object counts as one client while it lives. The inner scope ends both, which must bring
    // the gauge back to its starting value.
    const ControlClient a(Transport::kGrpc), b(Transport::kGrpc);
    EXPECT_EQ(counted("tunlab_control_clients", R"(transport="grpc")"), before + 2);
  }
  EXPECT_EQ(counted("tunlab_control_clients", R"(transport="grpc")"), before);
}

TEST(Readiness, NamesWhatIsNotReady) {
  struct Case {
    const char* what;
    bool logged_in;
    std::vector<TunnelRow> rows;
    bool ready;
    std::vector<std::string> body_has;
  };
  std::vector<TunnelRow> many;
  for (int i = 1; i <= 12; ++i) many.push_back(row(i, "n" + std::to_string(i), true, 1));
  // Disabled tunnels do not hold back readiness, and an empty table is ready as long as the login
  // stands. Logged out is never ready, even with not_running_total at 0.
  const std::vector<Case> cases = {
      {"logged in, every enabled tunnel running",
       true,
       {row(1, "web"), row(2, "off", false, 0)},
       true,
       {R"({"ready":true})"}},
      {"logged in, nothing enabled", true, {}, true, {R"({"ready":true})"}},
      {"logged out", false, {}, false, {R"("logged_in":false)", R"("not_running_total":0)"}},
      {"one enabled tunnel starting",
       true,
       {row(1, "web"), row(2, "ssh", true, 1)},
       false,
       {R"("logged_in":true)", R"({"id":2,"name":"ssh","state":"STARTED"})", R"("not_running_total":1)"}},
      {"more than ten named", true, many, false, {R"("name":"n10")", R"("not_running_total":12)"}},
  };
  for (const Case& c : cases) {
    Table t;
    t.logged_in = c.logged_in;
    t.rows = c.rows;
    const Readiness r = Exposition(t.View()).Ready();
    EXPECT_EQ(r.ready, c.ready) << c.what;
    for (const auto& want : c.body_has) EXPECT_THAT(r.body, HasSubstr(want)) << c.what;
    // The body names at most ten tunnels but counts them all: with 12 not running, n10 is listed,
    // n11 is not, and the total says 12.
    EXPECT_THAT(r.body, Not(HasSubstr(R"("name":"n11")"))) << c.what;
  }
}

}  // namespace
}  // namespace tunlab::metrics
