// What a tunnel supervisor needs from the service that owns it. The service
// implements it; tests implement it with a fake.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "grpc_service.pb.h"
#include "service/frpc_version.h"
#include "service/hooks.h"
#include "service/process_watcher.h"
#include "util/error.h"
#include "util/task_group.h"

namespace tunlab::service {

class TunnelHost {
 public:
  virtual ~TunnelHost() = default;

  virtual config::Config& Config() = 0;
  // The tunnel's frpc configuration text from the service's API. Runs on a
  // task of its own and may take as long as an API call does.
  virtual util::Result<std::string> GetTunnelConfig(std::int32_t id, const std::string& frpc_version,
                                                    std::int64_t traffic_opt) = 0;
  // The access key of the current login, for frpc versions that fetch their
  // configuration themselves.
  virtual std::string AccessKey() = 0;
  // Hands a change to the tunnel stream's subscribers; called with the
  // supervisor's lock held.
  virtual void BroadcastTunnel(const ::TunnelUpdate& update) = 0;

  virtual FrpcVersionInfo GetFrpcVersion() = 0;
  // Runs the version probe; the supervisor calls it on a task.
  virtual void LoadFrpcVersion() = 0;
  virtual void SetFrpcVersion(const std::string& version) = 0;

  virtual std::string FrpcPath() = 0;
  // The daemon's pid, which frpc watches so it never outlives us.
  virtual int Pid() = 0;

  // Where supervisors run short tasks and follow their processes. Both must
  // outlive every supervisor's use: the service destroys them before the
  // members the supervisors call back into.
  virtual util::TaskGroup& Tasks() = 0;
  virtual ProcessWatcher& Processes() = 0;

  // Hands a tunnel event to the hooks; never waits, and may be called with
  // the supervisor's lock held.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep the event.
  virtual void Event(HookEvent /*event*/) {}
};

}  // namespace tunlab::service
