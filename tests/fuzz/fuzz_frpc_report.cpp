// frpc's standard error, line by line, through the report-line parser and
// into a tunnel supervisor's report handler (state changes, traffic
// figures, alerts). The supervisor never starts a process here.
#include "fuzz_glue.h"
#include "service/tunnel.h"
#include "service/tunnel_host.h"

namespace {

using namespace tunlab;

// The smallest host a supervisor can be created with: the config, task group and process watcher
// are real objects, while broadcasts and version updates are dropped and the tunnel config comes
// back as empty text.
class Host final : public service::TunnelHost {
 public:
  config::Config& Config() override { return cfg_; }
  util::Result<std::string> GetTunnelConfig(std::int32_t, const std::string&, std::int64_t) override {
    return std::string();
  }
  std::string AccessKey() override { return "key"; }
  void BroadcastTunnel(const ::TunnelUpdate&) override {}
  service::FrpcVersionInfo GetFrpcVersion() override { return {}; }
  void LoadFrpcVersion() override {}
  void SetFrpcVersion(const std::string&) override {}
  std::string FrpcPath() override { return "/nonexistent/frpc"; }
  int Pid() override { return 1; }
  util::TaskGroup& Tasks() override { return tasks_; }
  service::ProcessWatcher& Processes() override { return watcher_; }

 private:
  config::Config cfg_;
  util::TaskGroup tasks_;
  service::ProcessWatcher watcher_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, so it outlives each input's tunnel; its config, tasks and watcher
  // carry over from one input to the next.
  static Host host;
  ::Tunnel message;
  message.set_id(7);
  message.set_name("fuzz");
  auto tunnel = service::Tunnel::Create(host, message);
  tunnel->SetEnabled(true);

  std::string_view in = fuzz::Text(data, size);
  while (!in.empty()) {
    // Without a newline find returns npos, which the clamp turns into the rest of the input, so an
    // unterminated last line is parsed too.
    const std::size_t end = std::min(in.find('\n'), in.size());
    const std::string_view line = in.substr(0, end);
    // Drops the line and its newline. For "a\nb" the first pass has end 1 and drops 2 bytes; the
    // second also has end 1, but the clamp drops only the 1 byte left.
    in.remove_prefix(std::min(end + 1, in.size()));
    const auto report = service::ParseReportLine(line);
    if (!report) continue;
    FUZZ_CHECK(report->type >= 0 && report->type <= 99);
    FUZZ_CHECK(!report->payload.empty() && report->payload.find('\n') == std::string::npos);
    tunnel->Report(report->type, report->payload);
  }
  (void)tunnel->Message();
  (void)tunnel->Stats();
  return 0;
}
