#include "service/restart_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace tunlab::service {

int PersistentRestartTicks(int attempt, std::chrono::seconds max_delay, double jitter) {
  const std::int64_t cap = std::max<std::int64_t>(max_delay.count() * 10, kPersistentBaseTicks);
  std::int64_t ticks = kPersistentBaseTicks;
  for (int i = 1; i < attempt && ticks < cap; ++i) ticks *= 2;
  ticks = std::min(ticks, cap);
  const double spread = 1.0 + kPersistentJitter * std::clamp(jitter, -1.0, 1.0);
  return static_cast<int>(std::llround(static_cast<double>(ticks) * spread));
}

double RestartJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}

}  // namespace tunlab::service
