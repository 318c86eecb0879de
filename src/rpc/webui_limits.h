// The Web UI's defences against one greedy or guessing client: places under
// a cap shared by everyone and under a smaller cap per peer, and growing
// delays before wrong passwords are refused. Both key a peer by its address,
// so that one host's many ports count as one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tunlab::rpc {

// The bounds of the daemon's HTTP servers (the Web UI, the metrics
// listener): a client that sends no complete request header in
// kHttpRequestLimit is dropped, and request bodies stop at kHttpBodyLimit;
// at most kHttpMaxConnections connections are open, kHttpMaxConnectionsPerPeer
// of them from one peer address; a client that takes no bytes of a response
// for kHttpWriteLimit is disconnected.
inline constexpr std::chrono::seconds kHttpRequestLimit{30};
inline constexpr std::uint64_t kHttpBodyLimit = 64 * 1024;
inline constexpr std::size_t kHttpMaxConnections = 512;
inline constexpr std::size_t kHttpMaxConnectionsPerPeer = 64;
inline constexpr std::chrono::milliseconds kHttpWriteLimit{10000};

// The address an IPv4 client is known by even through a dual-stack listener;
// for IPv6 its /64 network, which one host or one customer normally holds
// whole and could otherwise spread itself over.
boost::asio::ip::address PeerKey(const boost::asio::ip::address& address);

// A count of held places with two caps: all peers together, and each peer.
class PeerQuota : public std::enable_shared_from_this<PeerQuota> {
 public:
  // A held place; dropping it gives the place back.
  class Slot {
   public:
    Slot(std::shared_ptr<PeerQuota> quota, boost::asio::ip::address peer)
        : quota_(std::move(quota)), peer_(std::move(peer)) {}
    ~Slot() { quota_->give(peer_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<PeerQuota> quota_;
    boost::asio::ip::address peer_;
  };

  PeerQuota(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

  // A place for `peer` (a PeerKey), or nothing when either cap is reached.
  std::unique_ptr<Slot> TryTake(const boost::asio::ip::address& peer);

 private:
  void give(const boost::asio::ip::address& peer);

  const std::size_t total_;
  const std::size_t per_peer_;
  std::mutex mu_;
  std::size_t held_ = 0;
  // Only peers holding places, so the map is no larger than the total cap.
  std::map<boost::asio::ip::address, std::size_t> by_peer_;
};

// Slows down password guessing per peer. The n-th wrong proof in a row from
// a peer is answered no sooner than base * 2^(n-1), at most `max`, after it
// was judged, and holds its place until then; a right proof is never held
// and clears the peer. A peer that stays quiet for `max` after its last wait
// has ended starts again from the first step, so an old typo does not cost a
// user the longest wait. Time is passed in, so the steps can be checked
// without waiting.
class ProofThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  ProofThrottle(Clock::duration base, Clock::duration max, std::size_t capacity = 256)
      : base_(base), max_(max), capacity_(capacity) {}

  // Counts a wrong proof from `peer` judged at `now`; how long its refusal waits.
  Clock::duration Failed(const boost::asio::ip::address& peer, Clock::time_point now);
  void Passed(const boost::asio::ip::address& peer);

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point until;  // the last refusal's wait ends here
  };

  Clock::duration step(unsigned failures) const;
  // Makes room for one more peer: forgotten ones go first, then the one
  // whose wait ends soonest.
  void evict(Clock::time_point now);

  const Clock::duration base_;
  const Clock::duration max_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

}  // namespace tunlab::rpc
