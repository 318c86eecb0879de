// The clients' status service (TunlabStatus): the daemon's state and its
// tunnel listing in one call each, and the log with a marked end of the
// backlog. Its rows join the control API's method table, so every transport
// serves them; remote callers may read them.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "rpc/method_table.h"
#include "service/session.h"
#include "service/tunnel_table.h"
#include "status.pb.h"

namespace tunlab::service {

class Updater;

inline constexpr const char* kStatusServiceName = "TunlabStatus";

struct StatusDeps {
  Session& session;
  TunnelTable& tunnels;
  config::Config& config;
  Updater& updater;
  // The Web UI's address while it serves ("http://localhost:7102"), else empty.
  std::function<std::string()> webui_address;
  // The metrics text; null: none (tests).
  std::function<std::string()> metrics = {};
};

void AddStatusMethods(rpc::MethodTable& table, StatusDeps deps);

// Where the public reaches a tunnel: the node's host with the remote port,
// or the remote domain as it is.
std::string PublicAddress(const ::Tunnel& tunnel, const std::string& node_host);

// Whether a log record belongs to the tunnel of this name: the supervisor's
// own records, its frpc's lines and the alerts about it.
bool RecordOfTunnel(const ::Log& record, const std::string& name);

}  // namespace tunlab::service
