// The face of a message connection that carries Mux frames: the Web UI's
// WebSocket and the remote-management link implement it, tests use an
// in-memory pair. Its owner authenticates the peer before offering it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::rpc {

// A connection is read in one of two ways: one that reads on I/O threads of
// its own delivers each message as it arrives (Pushes, StartReading); any
// other is read by a task of its owner (Read).
class MessageConnection {
 public:
  // Receives each whole message in order, then nothing once, at the end.
  using Receiver = std::function<void(std::optional<std::string>)>;

  virtual ~MessageConnection() = default;

  // True for a connection that delivers through StartReading. Such a
  // connection also keeps concurrent writes whole by itself, and a Write
  // made from inside its Receiver never waits.
  virtual bool Pushes() const { return false; }
  // Starts delivering to `deliver` on the connection's own threads (never
  // from inside this call). For connections that push; called once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep the receiver.
  virtual void StartReading(Receiver deliver) { deliver(std::nullopt); }
  // The next whole message, or nothing once the connection has ended. For
  // connections that do not push; only one task reads.
  virtual std::optional<std::string> Read() { return std::nullopt; }
  // Sends one whole message. For a connection that does not push, the
  // caller serialises writes.
  virtual util::Error Write(std::string_view message) = 0;
  // Ends the connection: a blocked Read returns nothing, later writes fail.
  // Safe to call from any thread, more than once.
  virtual void Close() = 0;
};

}  // namespace tunlab::rpc
