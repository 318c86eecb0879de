// The rules of the control API that need no running service: which caller
// may use which method, and how a client's settings apply to the
// configuration.
#pragma once

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "grpc_service.pb.h"
#include "rpc/method_table.h"
#include "util/error.h"

namespace tunlab::service {

extern const char* const kErrRemoteDenied;     // "method not available for remote management"
extern const char* const kErrInvalidArgument;  // "invalid arguement"
extern const char* const kErrUpdateState;      // "更新状态不正确"

// Nodes are reloaded at most this often unless the caller forces it.
inline constexpr std::chrono::seconds kNodeReloadInterval{300};

// Whether a caller may use a method at all; the configuration decides for
// remote callers of the update and configuration methods. An error with the
// refusal text, or none.
util::Error CheckCaller(std::string_view method, const rpc::CallContext& ctx, const config::Config& cfg);

// What UpdateConfig changed beyond the stored values.
struct ConfigChange {
  bool updates_turned_off = false;  // update_interval went to 0 or below
  bool remote_link_changed = false;  // remote management or its key changed
};
// Applies a client's settings to the configuration. The caller holds its
// write lock; remote-management settings are taken from local callers only.
ConfigChange ApplyServiceConfig(config::Config& cfg, const ::ServiceConfig& req, bool local);

}  // namespace tunlab::service
