// Counting what a client received and judging it at the end.
#include "tally.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tunlab::soak {

namespace {

// Caps the texts kept per client; the error count goes on past it.
constexpr std::size_t kErrorSamples = 5;

// The number of a marker line, or 0 for any other record.
int markerNumber(const ::Log& log) {
  const std::string& data = log.data();
  if (data.rfind(kMarkerPrefix, 0) != 0) return 0;
  int n = 0;
  const char* begin = data.data() + kMarkerPrefix.size();
  const auto [end, ec] = std::from_chars(begin, data.data() + data.size(), n);
  // The number must fill the rest of the line: "soak marker 12" gives 12, while "soak marker 12x"
  // or a value too large for int gives 0.
  return ec == std::errc() && end == data.data() + data.size() ? n : 0;
}

}  // namespace

void Tally::OnLog(const ::Log& log) {
  const int marker = markerNumber(log);
  std::lock_guard lk(mu_);
  ++counts_.log;
  if (marker <= 0) return;
  // The marker number is the index, so marker 7 on an empty vector grows it to 8 slots and slot 0
  // stays unused. Late or repeated markers do no harm.
  if (markers_.size() <= static_cast<std::size_t>(marker)) markers_.resize(static_cast<std::size_t>(marker) + 1);
  markers_[static_cast<std::size_t>(marker)] = true;
}

// The first sight of a tunnel (its Add in the snapshot) sets the value that
// later updates flip.
void Tally::OnTunnel(const ::TunnelUpdate& update) {
  std::lock_guard lk(mu_);
  ++counts_.tunnels;
  if (!update.has_tunnel() || !plan_.Has(update.tunnel().id())) return;
  const bool enabled = update.tunnel().enabled();
  auto [it, first] = switched_.try_emplace(update.tunnel().id(), Seen{enabled, 0});
  // A repeat of the same value is no flip: first seen on, then off, off, on makes 2.
  if (!first && it->second.enabled != enabled) {
    it->second.enabled = enabled;
    ++it->second.flips;
  }
}

void Tally::OnStats() {
  const Clock::time_point now = Clock::now();
  std::lock_guard lk(mu_);
  // The first update has no predecessor; measuring from the default last_stats_ would give a false
  // gap.
  if (counts_.stats > 0) stats_gap_ = std::max(stats_gap_, now - last_stats_);
  last_stats_ = now;
  ++counts_.stats;
}

void Tally::OnCall(bool ok, std::string_view what) {
  // Error() takes mu_ itself and the mutex is not recursive, so this must come before the lock.
  if (!ok) return Error(std::string(what));
  std::lock_guard lk(mu_);
  ++counts_.calls;
}

void Tally::Error(std::string text) {
  std::lock_guard lk(mu_);
  ++counts_.errors;
  if (errors_.size() < kErrorSamples) errors_.push_back(name_ + ": " + std::move(text));
}

bool Tally::Ready() {
  std::lock_guard lk(mu_);
  return counts_.log > 0 && counts_.tunnels > 0 && counts_.stats > 0;
}

std::vector<std::string> Tally::Misses(const Expected& expected) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  int missing = 0, first_missing = 0;
  for (int n = 1; n <= expected.markers; ++n) {
    // The vector ends at the highest marker received, so later numbers count as missing. With 1, 2
    // and 4 received out of 5, the line says 2 missing, first 3.
    if (static_cast<std::size_t>(n) < markers_.size() && markers_[static_cast<std::size_t>(n)]) continue;
    if (missing++ == 0) first_missing = n;
  }
  if (missing > 0) {
    out.push_back(
        fmt::format("{}: {} of {} marker lines missing (first {})", name_, missing, expected.markers, first_missing));
  }
  for (const auto& [id, flips] : expected.flips) {
    const auto it = switched_.find(id);
    const int seen = it == switched_.end() ? 0 : it->second.flips;
    // Extra flips are reported as well as lost ones.
    if (seen != flips) out.push_back(fmt::format("{}: tunnel {} switched {} times, seen {}", name_, id, flips, seen));
  }
  // The silence up to the end counts too: a stream that died stays silent.
  const Clock::duration gap = std::max(stats_gap_, expected.finished - last_stats_);
  // Tested first because the gap means nothing without an update. Updates that arrive after
  // `finished` make the final silence negative, and the max then keeps stats_gap_.
  if (counts_.stats == 0) {
    out.push_back(name_ + ": no StatsUpdate at all");
  } else if (gap > kMaxStatsGap) {
    out.push_back(fmt::format("{}: no StatsUpdate for {:.1f} s", name_, std::chrono::duration<double>(gap).count()));
  }
  return out;
}

Tally::Counts Tally::Totals() {
  std::lock_guard lk(mu_);
  return counts_;
}

std::vector<std::string> Tally::ErrorSamples() {
  std::lock_guard lk(mu_);
  return errors_;
}

}  // namespace tunlab::soak
