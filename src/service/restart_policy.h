// The opt-in "persistent" restart policy: instead of giving up after three
// crashes, a crashed tunnel is restarted after a delay that doubles from 5 s
// up to a cap, spread by jitter so that many tunnels cut off by the same
// outage do not all come back in the same tick.
#pragma once

#include <chrono>

namespace tunlab::service {

// Ticks of 100 ms.
inline constexpr int kPersistentBaseTicks = 50;
inline constexpr double kPersistentJitter = 0.2;
// A tunnel RUNNING this long counts as healthy again: its next crash is the first.
inline constexpr int kStableRunTicks = 6000;

// The delay before restart number `attempt` (1 for the first crash in a
// row): the base doubled per earlier crash, capped at `max_delay` (never
// below the base), then scaled by 1 + 0.2 * `jitter` for a jitter in [-1, 1].
int PersistentRestartTicks(int attempt, std::chrono::seconds max_delay, double jitter);

// A uniform value in [-1, 1].
double RestartJitter();

}  // namespace tunlab::service
