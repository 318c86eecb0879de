// Traffic statistics: the last 30 one-second samples of every tunnel's
// figures, and the stream that hands them to StreamStats clients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "grpc_service.pb.h"
#include "util/broadcast_list.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::service {

// One tunnel's traffic figures in a sample; the two narrow fields side by
// side, so that the ring's thirty samples of each tunnel take 24 bytes apiece.
struct TunnelFigures {
  std::int32_t id = 0;
  std::int32_t connections = 0;
  std::int64_t total_dl = 0;
  std::int64_t total_ul = 0;
};
// One second's figures of every tunnel with statistics, as the main loop
// takes them; the ring keeps this form (a fraction of the message's size) and
// makes the message when a client is there to take it.
using StatsSample = std::vector<TunnelFigures>;
::StatsUpdate StatsMessage(const StatsSample& sample);

class StatsAggrenator {
 public:
  static constexpr std::size_t kHistory = 30;

  StatsAggrenator();
  StatsAggrenator(const StatsAggrenator&) = delete;
  StatsAggrenator& operator=(const StatsAggrenator&) = delete;

  // Stores one sample and hands it to the subscribers; never waits for them
  // (the main loop calls it).
  void Append(StatsSample sample);
  // Streams the history, oldest first, then every new sample; returns when
  // the stream fails, `cancelled` closes or Close.
  util::Error Subscribe(util::Sendable<::StatsUpdate>& stream, const util::Done* cancelled = nullptr);
  // Ends every subscription once it has sent what is queued (the stop).
  void Close() { bl_.Close(); }

  // Subscribers registered for live samples (those past their history).
  std::size_t Subscribers() { return bl_.Size(); }

 private:
  using Sample = std::shared_ptr<const StatsSample>;

  void store(const Sample& sample);
  util::Error sendHistory(util::Sendable<::StatsUpdate>& stream);

  // The slot at `pos_` is overwritten next: once the ring is full it is the oldest.
  std::array<Sample, kHistory> buf_;
  std::size_t pos_ = 0;
  std::shared_mutex bufMu;
  util::BroadcastList<::StatsUpdate> bl_;
};

}  // namespace tunlab::service
