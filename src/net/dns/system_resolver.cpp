// The operating system's resolver: behind the resolver interface and as
// the last resolver of a race.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/dns/dns_resolver.h"
#include "net/dns/resolver.h"

namespace tunlab::net::dns {

// Returns a copy made under the lock, because Failed may move the choice from another thread
// meanwhile.
std::string ListEntry::Addr() const {
  std::lock_guard lock(mu_);
  return list_[picked_];
}

void ListEntry::Failed() {
  std::lock_guard lock(mu_);
  // Wraps round: with three addresses, index 2 is followed by 0. The list must not be empty, or
  // this divides by zero.
  picked_ = (picked_ + 1) % list_.size();
  // Runs with mu_ held, so an override must not call Addr() or Failed(), which lock the same
  // non-recursive mutex.
  failedLocked();
}

util::Result<std::vector<std::string>> LookupIPv4(std::string_view host) {
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return util::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<std::string> list;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) continue;
    if (std::find(list.begin(), list.end(), buf) == list.end()) list.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (list.empty()) return util::Errorf("lookup {}: no such host", host);
  return list;
}

util::Result<std::shared_ptr<Entry>> SystemResolver::GetIP(const util::Done*, std::string_view host) {
  auto list = LookupIPv4(host);
  if (!list) return list.Err();
  // LookupIPv4 fails instead of returning an empty list, which ListEntry relies on.
  return std::shared_ptr<Entry>(std::make_shared<ListEntry>(std::move(*list)));
}

util::Result<std::vector<std::string>> SystemUpstream::GetIP(const RaceContext& ctx, std::string_view host) {
  // The race is consulted once, before the lookup; a lookup under way runs to its end.
  if (ctx.Expired()) return CanceledError();
  auto list = LookupIPv4(host);
  if (!list) return list.Err();
  return list;
}

}  // namespace tunlab::net::dns
