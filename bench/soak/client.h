// What the load needs of every healthy client, whichever way it talks to the
// daemon, and the stream and call numbers they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tally.h"

namespace tunlab::soak {

// How long a unary call may go unanswered before it counts as an error.
inline constexpr std::chrono::seconds kCallLimit{10};
// How often each healthy client makes its own unary call.
inline constexpr std::chrono::seconds kCallPeriod{1};

class HealthyClient {
 public:
  virtual ~HealthyClient() = default;
  virtual Tally& Received() = 0;
  // Turns a tunnel on or off through UpdateTunnel and waits for the answer;
  // empty on success, otherwise what went wrong.
  virtual std::string SwitchTunnel(std::int32_t id, bool enabled) = 0;
  // Ends the streams and the calls; what arrives afterwards is not counted.
  virtual void Stop() = 0;
};

}  // namespace tunlab::soak
