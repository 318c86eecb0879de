// The statistics ring and its aggregation task.
#include "service/stats.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tunlab::service {

::StatsUpdate StatsMessage(const StatsSample& sample) {
  ::StatsUpdate m;
  auto& tunnels = *m.mutable_tunnels();
  for (const TunnelFigures& f : sample) {
    ::StatsEntry& e = tunnels[f.id];
    e.set_total_dl(f.total_dl);
    e.set_total_ul(f.total_ul);
    e.set_connections(f.connections);
  }
  return m;
}

StatsAggrenator::StatsAggrenator() : bl_([this](util::Sendable<::StatsUpdate>& s) { return sendHistory(s); }) {
  // A subscriber that comes before the first sample still gets one message.
  buf_[pos_] = std::make_shared<const StatsSample>();
}

void StatsAggrenator::Append(StatsSample sample) {
  const auto stored = std::make_shared<const StatsSample>(std::move(sample));
  store(stored);
  // Counted after the store: a subscriber that joins later takes this
  // sample with its history. Without one no message is made.
  if (bl_.Size() > 0) bl_.Broadcast(StatsMessage(*stored));
}

util::Error StatsAggrenator::Subscribe(util::Sendable<::StatsUpdate>& stream, const util::Done* cancelled) {
  return bl_.Subscribe(stream, cancelled);
}

void StatsAggrenator::store(const Sample& sample) {
  std::unique_lock lk(bufMu);
  buf_[pos_] = sample;
  pos_ = (pos_ + 1) % kHistory;
}

util::Error StatsAggrenator::sendHistory(util::Sendable<::StatsUpdate>& stream) {
  // Samples never change once stored, so the ring is copied under the lock
  // and sent without it: a slow new client does not hold up the next sample.
  std::vector<Sample> history;
  {
    std::shared_lock lk(bufMu);
    history.reserve(kHistory);
    for (std::size_t i = 0; i < kHistory; ++i) {
      if (const Sample& s = buf_[(pos_ + i) % kHistory]) history.push_back(s);
    }
  }
  for (const Sample& s : history) {
    if (util::Error err = stream.Send(StatsMessage(*s))) return err;
  }
  return {};
}

}  // namespace tunlab::service
