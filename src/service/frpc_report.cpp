// frpc's report channel: report lines on its standard error move the
// tunnel's state, carry its traffic figures and raise alerts; every other
// line there is logged as an error.
#include <cctype>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "service/tunnel.h"
#include "util/json_depth.h"

namespace tunlab::service {
namespace {

constexpr char kReportMark = 0x08;

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parsed form of a JSON report's payload; other members are ignored.
struct ReportData {
  // Text of the alert for report types 1 and 2; while empty, no alert is raised.
  std::string message;
  // Used by report type 4 only.
  std::int64_t state = 0;
};

util::Result<ReportData> parseReportData(const std::string& payload) {
  if (util::Error err = util::CheckJsonDepth(payload)) return util::Errorf("json: {}", err.Text());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return util::Error::New(e.what());
  }
  ReportData out;
  if (j.is_null()) return out;
  if (!j.is_object()) return util::Errorf("json: cannot unmarshal {} into reportData", j.type_name());
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return util::Errorf("json: cannot unmarshal {} into reportData.message", it->type_name());
    out.message = it->get<std::string>();
  }
  if (auto it = j.find("state"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return util::Errorf("json: cannot unmarshal {} into reportData.state", it->dump());
    out.state = it->get<std::int64_t>();
  }
  return out;
}

// A decimal integer with an optional sign, as frpc prints it.
util::Result<std::int64_t> parseInteger(std::string_view text, std::string_view func) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return util::Errorf("strconv.{}: parsing \"{}\": value out of range", func, text);
  }
  const bool two_signs = digits.size() < text.size() && !digits.empty() && digits.front() == '-';
  if (ec != std::errc() || end != digits.data() + digits.size() || two_signs) {
    return util::Errorf("strconv.{}: parsing \"{}\": invalid syntax", func, text);
  }
  return v;
}

// The first three parts of `s` between `sep`s; returns how many parts there are.
std::size_t splitThree(std::string_view s, char sep, std::string_view (&parts)[3]) {
  std::size_t n = 0;
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + 1), ++n) {
    if (n < 3) parts[n] = s.substr(0, at);
  }
  if (n < 3) parts[n] = s;
  return n + 1;
}

// ParseReportLine without a copy: the payload lies in `line`.
struct ReportView {
  int type;
  std::string_view payload;
};
std::optional<ReportView> parseReport(std::string_view line) {
  if (line.empty() || line.front() != kReportMark) return std::nullopt;
  // The first two digits that start a word and are followed by anything
  // but a line end; the mark itself is a word boundary.
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    if (!isDigit(line[i]) || !isDigit(line[i + 1]) || line[i + 2] == '\n') continue;
    if (i > 0 && isWordByte(line[i - 1])) continue;
    std::string_view payload = line.substr(i + 2);
    payload = payload.substr(0, payload.find('\n'));
    return ReportView{(line[i] - '0') * 10 + (line[i + 1] - '0'), payload};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReportLine> ParseReportLine(std::string_view line) {
  const auto r = parseReport(line);
  if (!r) return std::nullopt;
  return ReportLine{r->type, std::string(r->payload)};
}

void Tunnel::onStderr(const std::string& line, const Process* from) {
  if (const auto r = parseReport(line)) {
    std::lock_guard lk(mu_);
    // A process that has been replaced or abandoned no longer speaks for the tunnel.
    if (from && proc_.get() == from) reportLocked(r->type, r->payload);
    return;
  }
  log_.Frpc(::Log_Level_Error, GetName(), line);
}

void Tunnel::Report(int type, const std::string& payload) {
  std::lock_guard lk(mu_);
  reportLocked(type, payload);
}

void Tunnel::reportLocked(int type, std::string_view payload) {
  if (type == kReportTraffic) {
    reportTraffic(payload);  // figures only: the tick stays quiet
    return;
  }
  wakeTick();
  util::Result<ReportData> data = parseReportData(std::string(payload));
  if (!data) {
    log_.Warn("解析上报数据失败: {}", data.Err().Text());
    return;
  }
  switch (type) {
    case kReportRunning:
      setState(::Tunnel_State_RUNNING);
      updated_ = true;
      // Under the persistent policy only a long run counts as recovery (Tick).
      if (!policy_.persistent) crash_count_ = 0;
      delay_ticks_ = 0;
      if (!data->message.empty()) alert(::Log_Level_Info, "隧道 " + msg_.name() + " 启动成功", data->message);
      event(kHookTunnelRunning, data->message);
      break;
    case kReportFailed:
      msg_.set_enabled(false);
      setState(::Tunnel_State_STOPPING);
      updated_ = true;
      log_.Error("由于出现严重错误, 已关闭该隧道");
      if (!data->message.empty()) alert(::Log_Level_Fatal, "隧道 " + msg_.name() + " 启动失败", data->message);
      event(kHookTunnelDisabled, data->message.empty() ? "由于出现严重错误, 已关闭该隧道" : data->message);
      break;
    case kReportFrpcState:
      msg_.set_frpc_state(static_cast<std::int32_t>(data->state));
      updated_ = true;
      break;
    default:
      log_.Warn("未知上报类型: {}, {}", type, payload);
  }
}

void Tunnel::reportTraffic(std::string_view payload) {
  std::string_view parts[3];
  if (splitThree(payload, ',', parts) != 3) {
    log_.Warn("解析上报数据失败: 长度错误");
    return;
  }
  util::Result<std::int64_t> values[3] = {parseInteger(parts[0], "ParseInt"), parseInteger(parts[1], "ParseInt"),
                                          parseInteger(parts[2], "Atoi")};
  for (const auto& v : values) {
    if (!v) {
      log_.Warn("解析上报数据失败: {}", v.Err().Text());
      return;
    }
  }
  if (!stats_) return;
  stats_->set_total_dl(*values[0]);
  stats_->set_total_ul(*values[1]);
  stats_->set_connections(static_cast<std::int32_t>(*values[2]));
}

void Tunnel::alert(::Log_Level level, const std::string& source, const std::string& text) {
  log_.Problems().Note(level, text);
  if (log::Logger* l = log::Default()) l->Write(::Log_Category_Alert, level, source, text);
}

}  // namespace tunlab::service
