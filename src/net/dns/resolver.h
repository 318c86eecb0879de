// Name resolution for outbound connections: the interface that dial functions
// use, and the resolver that asks the operating system.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/done.h"
#include "util/error.h"

namespace tunlab::net::dns {

// One resolved host: a non-empty address list and the address in use.
class Entry {
 public:
  virtual ~Entry() = default;
  // The address to connect to now.
  virtual std::string Addr() const = 0;
  // Connecting to Addr() failed: the next address is chosen.
  virtual void Failed() = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // ctx may be null (never cancelled).
  virtual util::Result<std::shared_ptr<Entry>> GetIP(const util::Done* ctx, std::string_view host) = 0;
};

// An entry over a fixed list that moves to the next address on failure.
class ListEntry : public Entry {
 public:
  explicit ListEntry(std::vector<std::string> list, std::size_t picked = 0) : list_(std::move(list)), picked_(picked) {}
  std::string Addr() const override;
  // Moves on to the next address, round the list.
  void Failed() override;
  const std::vector<std::string>& List() const { return list_; }

 protected:
  // What a failure also changes, under mu_.
  virtual void failedLocked() {}
  mutable std::mutex mu_;

 private:
  const std::vector<std::string> list_;
  std::size_t picked_;
};

// The IPv4 addresses the operating system's resolver (hosts file and
// configured servers) gives for host, in its order without repeats.
util::Result<std::vector<std::string>> LookupIPv4(std::string_view host);

// IPv4 addresses from the operating system's resolver, without a cache of
// its own (the system keeps one).
class SystemResolver : public Resolver {
 public:
  util::Result<std::shared_ptr<Entry>> GetIP(const util::Done* ctx, std::string_view host) override;
};

}  // namespace tunlab::net::dns
