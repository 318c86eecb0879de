// Per-peer caps and the password throttle of the Web UI.
#include "rpc/webui_limits.h"

#include <algorithm>

namespace tunlab::rpc {

namespace asio = boost::asio;

asio::ip::address PeerKey(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // The first 8 of the 16 bytes are the /64 network. With the rest zeroed, every host in it
  // compares equal as a map key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// ---- PeerQuota ------------------------------------------------------------------

std::unique_ptr<PeerQuota::Slot> PeerQuota::TryTake(const asio::ip::address& peer) {
  std::lock_guard lk(mu_);
  if (held_ >= total_) return nullptr;
  // A new peer gets an entry of 0 here. The total cap is tested first, so a call it refuses leaves
  // no entry behind.
  std::size_t& mine = by_peer_[peer];
  if (mine >= per_peer_) {
    if (mine == 0) by_peer_.erase(peer);  // a cap of 0 admits nobody
    return nullptr;
  }
  ++mine;
  ++held_;
  // The slot shares ownership of the quota, so a place can still be given back after other owners
  // are gone. The quota itself must therefore be held by a shared_ptr.
  return std::make_unique<Slot>(shared_from_this(), peer);
}

void PeerQuota::give(const asio::ip::address& peer) {
  std::lock_guard lk(mu_);
  --held_;
  if (auto it = by_peer_.find(peer); it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
}

// ---- ProofThrottle --------------------------------------------------------------

ProofThrottle::Clock::duration ProofThrottle::Failed(const asio::ip::address& peer, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) evict(now);
    it = entries_.emplace(peer, Entry{}).first;
  } else if (now - it->second.until > max_) {
    it->second.failures = 0;
  }
  Entry& e = it->second;
  ++e.failures;
  const Clock::duration wait = step(e.failures);
  e.until = now + wait;
  return wait;
}

void ProofThrottle::Passed(const asio::ip::address& peer) {
  std::lock_guard lk(mu_);
  entries_.erase(peer);
}

ProofThrottle::Clock::duration ProofThrottle::step(unsigned failures) const {
  Clock::duration d = base_;
  // Doubling stops once max_ is reached, so a long run of failures cannot overflow the duration.
  // With a base of 1 s and a max of 5 s the waits are 1, 2, 4, 5, 5 s: the fourth doubles to 8 and
  // is trimmed below.
  for (unsigned i = 1; i < failures && d < max_; ++i) d *= 2;
  return std::min(d, max_);
}

void ProofThrottle::evict(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.until > max_; });
  // The test for an empty map matters with a capacity of 0, where there is no element to erase.
  if (entries_.size() < capacity_ || entries_.empty()) return;
  entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
}

}  // namespace tunlab::rpc
