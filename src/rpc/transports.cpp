// Start and stop of the control transports.
#include "rpc/transports.h"

#include "log/logger.h"
#include "rpc/webui_server.h"
#include "util/thread_start.h"

namespace tunlab::rpc {

Transports::Transports(const MethodTable& methods, config::Config& cfg, TransportOptions options)
    : methods_(methods), cfg_(cfg), options_(std::move(options)), mux_(methods) {
  remote_ = std::make_unique<RemoteMgmtServer>(mux_, cfg_, options_.remote);
}

Transports::~Transports() {
  remote_->Stop();
  remote_->Join();
  mux_.Stop();
  if (mux_task_.joinable()) mux_task_.join();
}

util::Error Transports::Start() {
  if (!options_.socket_path.empty()) {
    grpc_ = std::make_unique<GrpcServer>(methods_, options_.on_grpc_failure);
    if (util::Error err = grpc_->Start(options_.socket_path)) return err;
  } else {
    log::LoggerSourced("Service").Info("gRPC 控制界面未启用");
  }
  mux_task_ = std::jthread([this] {
    util::NameThisThread("mux-offers");
    mux_.Serve();
  });
  webui_ = NewWebUiServer(mux_, cfg_);
  if (webui_) {
    {
      const util::ThreadNameScope name("webui-io");  // its I/O threads take it
      webui_->Start();
    }
    std::lock_guard lk(webui_address_mu_);
    webui_address_ = (webui_->Tls() ? "https://" : "http://") + webui_->Addr();
  }
  remote_->RunOnDemand();
  return {};
}

std::string Transports::WebUiAddress() const {
  std::lock_guard lk(webui_address_mu_);
  return webui_address_;
}

void Transports::Stop(const std::function<void()>& end_streams) {
  remote_->Stop();
  if (webui_) webui_->Stop();
  mux_.StopAccepting();
  // Streams end with their lists and answer their closing OK; the calls
  // still running, a Shutdown call's own answer among them, get a moment.
  end_streams();
  if (grpc_) grpc_->Stop();
  mux_.Stop(kStopGrace);
  if (mux_task_.joinable()) mux_task_.join();
  remote_->Join();
}

}  // namespace tunlab::rpc
