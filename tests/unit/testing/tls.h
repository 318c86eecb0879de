// Test certificate authorities made on the fly: keys, CA and leaf
// certificates, PEM output.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tunlab::testing {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A fresh P-256 key: quick to make, so every test can have its own.
Key NewKey();

// A certificate for `key` named `cn`, signed by issuer (self-signed when
// issuer is null). A CA may sign others; a leaf carries `dns` and 127.0.0.1
// as its names.
Cert NewCert(const std::string& cn, const Key& key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
             const std::string& dns = "localhost");

std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);

// A stack that holds its own references; freed with the returned pointer.
std::shared_ptr<STACK_OF(X509)> Chain(const std::vector<Cert>& certs);

}  // namespace tunlab::testing
