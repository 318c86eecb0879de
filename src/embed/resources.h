// The values built from the embedded file set at start-up: the service's two
// public keys, the Web UI tree and the root pool for API connections.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "embed/file_set.h"
#include "util/error.h"

namespace tunlab::embed {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// A certificate pool that trusts only what was added to it: the embedded
// roots, never the system's.
class RootPool {
 public:
  RootPool();
  // Adds every PEM certificate in `pem`; blocks that are not certificates
  // and certificates that do not parse are skipped.
  void AppendCertsFromPem(std::string_view pem);
  void Add(X509* cert);  // takes a reference of its own

  // A store for verification; shared, so callers up-reference it.
  X509_STORE* Store() const { return store_.get(); }
  const std::vector<std::shared_ptr<X509>>& Certs() const { return certs_; }

 private:
  std::shared_ptr<X509_STORE> store_;
  std::vector<std::shared_ptr<X509>> certs_;
};

// The roots' PEM files, read at start-up and parsed on first use: parsing
// about a hundred certificates is most of a start-up's work, and a daemon's
// first TLS connection comes seconds later, a command's usually never.
class LazyRootPool {
 public:
  explicit LazyRootPool(std::vector<std::string_view> pems) : pems_(std::move(pems)) {}
  const std::shared_ptr<const RootPool>& Get() const;

 private:
  const std::vector<std::string_view> pems_;  // into memory that outlives the pool
  mutable std::once_flag parsed_;
  mutable std::shared_ptr<const RootPool> pool_;
};

struct Resources {
  PublicKey orvex_sign_key;
  PublicKey update_task_sign_key;
  FileSet webui;
  std::shared_ptr<const LazyRootPool> root_pool;
};

// Builds the values from a file set, in start-up order; the error carries the
// start-up message for the first step that fails.
util::Result<Resources> LoadResources(const FileSet& files);

// Loads the embedded set and publishes it process-wide. Called once before
// any command runs; an error must stop the process with status 2.
util::Error Init();

// The published values; Init must have succeeded.
const Resources& Get();
inline const PublicKey& OrvexSignKey() { return Get().orvex_sign_key; }
inline const PublicKey& UpdateTaskSignKey() { return Get().update_task_sign_key; }
inline const FileSet& WebUiFiles() { return Get().webui; }
inline const std::shared_ptr<const RootPool>& EmbeddedRootPool() { return Get().root_pool->Get(); }

// A PKCS #1 RSAPublicKey in DER; trailing bytes are an error.
util::Result<PublicKey> ParsePkcs1PublicKey(std::string_view der);

}  // namespace tunlab::embed
