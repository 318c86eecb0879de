// How a client's settings map onto the configuration, and back.
#pragma once

#include "config/config.h"
#include "grpc_service.pb.h"
#include "rpc/method_table.h"
#include "util/error.h"

namespace tunlab::service {

// What UpdateConfig changed beyond the stored values.
struct ConfigChange {
  bool updates_turned_off = false;   // update_interval went to 0 or below
  bool remote_link_changed = false;  // remote management or its key changed
};
// Applies a client's settings to the configuration. The caller holds its
// write lock; remote-management settings are taken from local callers only.
ConfigChange ApplyServiceConfig(config::Config& cfg, const ::ServiceConfig& req, bool local);

// The settings as clients see them; the stored key shows as "SET".
::ServiceConfig ConfigProto(const config::Config& cfg);

// Logs a failed save of the configuration once, at Error; the change it was
// to write stays in memory and goes out with the next save.
void LogSaveError(const util::Error& err);

// The remote-management permissions, read under the configuration's lock.
rpc::RemotePermissions RemotePermissionsOf(const config::Config& cfg);

}  // namespace tunlab::service
