// The face of a message connection that carries Mux frames: the Web UI's
// WebSocket and the remote-management link implement it, tests use an
// in-memory pair. Its owner authenticates the peer before offering it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::rpc {

class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // The next whole message, or nothing once the connection has ended. Only
  // one task reads.
  virtual std::optional<std::string> Read() = 0;
  // Sends one whole message. The caller serialises writes.
  virtual util::Error Write(std::string_view message) = 0;
  // Ends the connection: a blocked Read returns nothing, later writes fail.
  // Safe to call from any thread, more than once.
  virtual void Close() = 0;
};

}  // namespace tunlab::rpc
