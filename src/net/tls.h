// The TLS policy of outbound connections: which roots are trusted, whether
// the peer is checked at all, and which keys no accepted chain may carry.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "embed/blocked_keys.h"
#include "embed/resources.h"
#include "util/error.h"

namespace tunlab::net {

struct TlsConfig {
  std::string mode{config::kCaModeEmbedded};
  // Mode "embedded" only: the only trusted roots, and the keys no accepted
  // chain may carry.
  std::shared_ptr<const embed::RootPool> roots;
  std::shared_ptr<const embed::BlockedKeys> blocked;

  bool VerifyPeer() const { return mode != config::kCaModeNoVerify; }
};

// The settings for the current api_ca_mode, built under the read lock.
// Mode "embedded" needs the embedded resources to be loaded.
TlsConfig GetApiTlsConfig(const config::Config& cfg);

// Receives the reason a policy check failed a handshake, which the TLS
// library itself would only report as a generic verification failure.
class TlsVerifyReport {
 public:
  void Set(util::Error err);
  // The recorded reason, cleared by the read.
  util::Error Take();

 private:
  std::mutex mu_;
  util::Error err_;
};

// Applies the policy to a context: trusted roots, peer verification and the
// blocked-key check. Server name and host name checks stay with the caller,
// which knows the host (libcurl does both itself; a Beast stream sets them
// on its SSL object). `report` may be null and must outlive `ctx`.
void ConfigureSslCtx(const TlsConfig& tls, SSL_CTX* ctx, TlsVerifyReport* report);

}  // namespace tunlab::net
