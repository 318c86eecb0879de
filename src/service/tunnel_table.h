// The tunnel table: every supervisor by tunnel id, the lock that guards the
// map (lTunnels), the stream of tunnel changes, and the saved list of
// auto-started tunnels. Supervisors lock themselves; the table's lock only
// guards which supervisors exist.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "config/config.h"
#include "grpc_service.pb.h"
#include "service/tunnel.h"
#include "util/broadcast_list.h"
#include "util/error.h"

namespace tunlab::service {

class TunnelHost;

// An update with the given action, carrying a copy of the tunnel if any.
::TunnelUpdate MakeTunnelUpdate(::TunnelUpdate_Action action, const ::Tunnel* tunnel = nullptr);

class TunnelTable {
 public:
  using Map = std::map<std::int32_t, std::shared_ptr<Tunnel>>;

  explicit TunnelTable(config::Config& cfg);
  TunnelTable(const TunnelTable&) = delete;
  TunnelTable& operator=(const TunnelTable&) = delete;

  // A copy of the supervisors, for work that must not hold the lock.
  Map Snapshot();
  std::shared_ptr<Tunnel> Find(std::int32_t id);

  // Switches a tunnel on or off and saves the enabled ones as the tunnels to
  // start at the next login; false when the id is unknown.
  bool Enable(std::int32_t id, bool enabled);
  // Switches on the tunnels among `ids` that exist, without saving.
  void EnableSaved(const std::vector<std::int64_t>& ids);
  // Restarts a running tunnel so it picks up a changed configuration.
  void RestartIfEnabled(std::int32_t id);

  // Brings the table in line with the service's list: known tunnels take the
  // new fields, new ones get a supervisor made by `create`, missing ones are
  // removed and returned for the caller to stop. Every change is broadcast.
  Map Merge(const std::map<std::int32_t, ::Tunnel>& fresh,
            const std::function<std::shared_ptr<Tunnel>(const ::Tunnel&)>& create);
  // Empties the table (broadcasting Clear) and returns what it held.
  Map TakeAll();

  // One pass over every supervisor under the read lock.
  void ForEach(const std::function<void(std::int32_t, Tunnel&)>& fn);
  // The main loop's pass: every supervisor's Tick, in id order; a quiet one
  // is answered from its tick slot without touching the supervisor.
  void TickAll(bool figures, const std::function<void(const Tunnel::TickOutcome&)>& fn);

  // Streams the table, then every change, until a send fails, `cancelled`
  // closes or Close.
  util::Error Subscribe(util::Sendable<::TunnelUpdate>& stream, const util::Done* cancelled = nullptr);
  void Broadcast(const ::TunnelUpdate& update) { bl_.Broadcast(update); }
  util::BroadcastList<::TunnelUpdate>& Broadcasts() { return bl_; }

 private:
  // The caller holds mu_ for writing.
  void reorder();
  // Saves the list numbered `seq` unless a later one has been saved.
  void saveAutostart(std::vector<std::int64_t> ids, std::uint64_t seq);

  config::Config& cfg_;
  std::shared_mutex mu_;  // lTunnels
  Map tunnels_;
  // The supervisors in id order, as TickAll walks them every tick: one array
  // instead of a tree of nodes. Rebuilt with each change of the map.
  struct Entry {
    std::int32_t id;
    Tunnel* tunnel;
    const TickSlot* slot;
  };
  std::vector<Entry> order_;
  util::BroadcastList<::TunnelUpdate> bl_;
  std::uint64_t autostart_seq_ = 0;  // guarded by mu_
  std::mutex save_mu_;
  std::uint64_t saved_seq_ = 0;  // guarded by save_mu_
};

}  // namespace tunlab::service
