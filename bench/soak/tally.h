// What one healthy soak client received on its three streams and from its
// calls, and the checks that say whether it missed anything:
//   - StreamLog: every marker line the daemon logged during the run;
//   - StreamTunnels: every change of `enabled` the switcher made, as a flip
//     of the value it last saw for that tunnel;
//   - StreamStats: no silence longer than kMaxStatsGap (samples are taken
//     every second, so a longer gap means the sampling or the fan-out stalled).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "grpc_service.pb.h"

namespace tunlab::soak {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kMaxStatsGap{5};
// The text of the marker lines, followed by their number (from 1).
inline constexpr std::string_view kMarkerPrefix = "soak marker ";

// The tunnels the switcher turns off and on: ids first .. first + count - 1.
struct SwitchPlan {
  std::int32_t first = 0;
  int count = 0;
  bool Has(std::int32_t id) const { return id >= first && id < first + count; }
};

// What the clients must have seen by the end: markers 1..markers, and for
// each switched tunnel the number of times the switcher changed it.
struct Expected {
  int markers = 0;
  std::map<std::int32_t, int> flips;
  Clock::time_point finished;
};

class Tally {
 public:
  Tally(std::string name, SwitchPlan plan) : name_(std::move(name)), plan_(plan) {}

  // Safe from any thread: a client's streams may be read on several.
  void OnLog(const ::Log& log);
  void OnTunnel(const ::TunnelUpdate& update);
  void OnStats();
  void OnCall(bool ok, std::string_view what);
  void Error(std::string text);

  // A message has arrived on each of the three streams.
  bool Ready();
  // One line per miss against what was sent; empty when nothing was missed.
  std::vector<std::string> Misses(const Expected& expected);

  struct Counts {
    std::uint64_t log = 0, tunnels = 0, stats = 0, calls = 0, errors = 0;
  };
  Counts Totals();
  // The first errors, as examples; the count has them all.
  std::vector<std::string> ErrorSamples();

 private:
  struct Seen {
    bool enabled = false;
    int flips = 0;
  };

  const std::string name_;
  const SwitchPlan plan_;
  std::mutex mu_;
  Counts counts_;
  std::vector<bool> markers_;  // by number
  std::map<std::int32_t, Seen> switched_;
  Clock::time_point last_stats_{};
  Clock::duration stats_gap_{};
  std::vector<std::string> errors_;
};

}  // namespace tunlab::soak
