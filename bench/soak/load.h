// The load side of the soak, run in a process of its own so that the
// daemon's figures are the daemon's alone: the healthy Web UI and gRPC
// clients, the switcher that turns tunnels off and on through them, and one
// stalled client of each kind that comes back every kStallPeriod.
#pragma once

#include <string>

#include "tally.h"

namespace tunlab::soak {

struct LoadOptions {
  std::string socket_path;
  int webui_port = 0;
  std::string webui_password;
  int webui_clients = 100;
  int grpc_clients = 20;
  SwitchPlan plan;
};

// Waits for "start" on `commands`, connects every client and answers
// "ready" once each has received a message on each stream; then loads the
// daemon until "finish N" (N marker lines were logged), and answers with the
// results: {"lines": [...], "missed": n, "errors": n}. The exit status is 0
// when the exchange completed, whatever the results.
int RunLoad(const LoadOptions& options, int commands, int results);

}  // namespace tunlab::soak
