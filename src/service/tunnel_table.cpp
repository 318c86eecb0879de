// The tunnel table's operations.
#include "service/tunnel_table.h"

#include <mutex>
#include <optional>
#include <utility>

#include "service/service_config.h"

namespace tunlab::service {

::TunnelUpdate MakeTunnelUpdate(::TunnelUpdate_Action action, const ::Tunnel* tunnel) {
  ::TunnelUpdate update;
  update.set_action(action);
  // Without a tunnel the field stays unset, as in the Clear updates.
  if (tunnel) *update.mutable_tunnel() = *tunnel;
  return update;
}

TunnelTable::TunnelTable(config::Config& cfg) : cfg_(cfg), bl_(nullptr) {}

TunnelTable::Map TunnelTable::Snapshot() {
  std::shared_lock lk(mu_);
  return tunnels_;
}

// The returned pointer shares ownership, so the supervisor stays usable even if Merge or TakeAll
// drops it from the table meanwhile.
std::shared_ptr<Tunnel> TunnelTable::Find(std::int32_t id) {
  std::shared_lock lk(mu_);
  const auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : it->second;
}

bool TunnelTable::Enable(std::int32_t id, bool enabled) {
  std::vector<std::int64_t> ids;
  std::uint64_t seq;
  {
    std::unique_lock lk(mu_);
    const auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return false;
    it->second->SetEnabled(enabled);
    for (const auto& [tid, t] : tunnels_) {
      if (t->GetEnabled()) ids.push_back(tid);
    }
    seq = ++autostart_seq_;
  }
  saveAutostart(std::move(ids), seq);
  return true;
}

void TunnelTable::EnableSaved(const std::vector<std::int64_t>& ids) {
  std::shared_lock lk(mu_);
  for (auto id : ids) {
    if (auto it = tunnels_.find(static_cast<std::int32_t>(id)); it != tunnels_.end()) it->second->SetEnabled(true);
  }
}

void TunnelTable::RestartIfEnabled(std::int32_t id) {
  std::shared_lock lk(mu_);
  const auto it = tunnels_.find(id);
  if (it != tunnels_.end() && it->second->GetEnabled()) it->second->RequestRestart();
}

TunnelTable::Map TunnelTable::Merge(const std::map<std::int32_t, ::Tunnel>& fresh,
                                    const std::function<std::shared_ptr<Tunnel>(const ::Tunnel&)>& create) {
  std::unique_lock lk(mu_);
  for (auto& [id, message] : fresh) {
    ::TunnelUpdate_Action action = ::TunnelUpdate_Action_Update;
    if (auto it = tunnels_.find(id); it != tunnels_.end()) {
      it->second->UpdateFrom(message);
    } else {
      tunnels_.emplace(id, create(message));
      action = ::TunnelUpdate_Action_Add;
    }
    const ::Tunnel current = tunnels_.at(id)->Message();
    bl_.Broadcast(MakeTunnelUpdate(action, &current));
  }
  Map removed;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (fresh.count(it->first)) {
      ++it;
      continue;
    }
    const ::Tunnel gone = it->second->Message();
    bl_.Broadcast(MakeTunnelUpdate(::TunnelUpdate_Action_Delete, &gone));
    removed.insert(*it);
    it = tunnels_.erase(it);
  }
  reorder();
  return removed;
}

void TunnelTable::reorder() {
  order_.clear();
  order_.reserve(tunnels_.size());
  for (const auto& [id, t] : tunnels_) order_.push_back({id, t.get(), &t->Slot()});
}

TunnelTable::Map TunnelTable::TakeAll() {
  Map old;
  std::unique_lock lk(mu_);
  old.swap(tunnels_);
  order_.clear();
  bl_.Broadcast(MakeTunnelUpdate(::TunnelUpdate_Action_Clear));
  return old;
}

void TunnelTable::ForEach(const std::function<void(std::int32_t, Tunnel&)>& fn) {
  std::shared_lock lk(mu_);
  for (const Entry& e : order_) fn(e.id, *e.tunnel);
}

void TunnelTable::TickAll(bool figures, const std::function<void(const Tunnel::TickOutcome&)>& fn) {
  std::shared_lock lk(mu_);
  for (const Entry& e : order_) {
    if (auto quiet = Tunnel::QuietTick(*e.slot, figures)) {
      fn(*quiet);
    } else {
      fn(e.tunnel->Tick(figures));
    }
  }
}

// Every change is broadcast while the table's lock is held (Merge and TakeAll
// write-lock it; supervisors tick under the read lock), so joining and
// copying under the write lock give the subscriber each change exactly once:
// in the copy or live. The copy is sent without the lock: a client that
// does not read holds up nobody else.
util::Error TunnelTable::Subscribe(util::Sendable<::TunnelUpdate>& stream, const util::Done* cancelled) {
  std::vector<::TunnelUpdate> first;
  std::optional<util::BroadcastList<::TunnelUpdate>::Joined> joined;
  {
    std::unique_lock lk(mu_);
    joined.emplace(bl_.Join());
    if (tunnels_.empty()) first.push_back(MakeTunnelUpdate(::TunnelUpdate_Action_Clear));
    for (const auto& [id, t] : tunnels_) {
      const ::Tunnel current = t->Message();
      first.push_back(MakeTunnelUpdate(::TunnelUpdate_Action_Add, &current));
    }
  }
  return bl_.Serve(std::move(*joined), first, stream, cancelled);
}

// The save (with its fsync) runs outside the table's lock. Lists are taken
// in the order of the changes; one that finds a later list saved already is
// stale and dropped, so the file always ends with the latest.
void TunnelTable::saveAutostart(std::vector<std::int64_t> ids, std::uint64_t seq) {
  std::lock_guard lk(save_mu_);
  if (seq <= saved_seq_) return;
  saved_seq_ = seq;
  if (util::Error err = cfg_.Mutate([&](config::Config& c) { c.AutoStartTunnels = std::move(ids); })) {
    LogSaveError(err);
  }
}

}  // namespace tunlab::service
