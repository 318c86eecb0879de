// The self-signed certificate the Web UI serves when it listens beyond
// localhost and the user configured none.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::config {

inline constexpr std::string_view kWebUiCertCommonName = "OrvexFrp Launcher WebUI";

// Generates an RSA 2048 key and a SHA-256 self-signed certificate valid for
// 3650 days, and writes them as PEM ("CERTIFICATE", PKCS #1 "RSA PRIVATE
// KEY") with permission bits 0600.
util::Error GenerateWebUiCert(const std::string& cert_path, const std::string& key_path);

}  // namespace tunlab::config
