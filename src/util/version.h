// The service's version identity and the ordering of frpc version texts.
#pragma once

#include <string>
#include <string_view>

namespace tunlab::util {

std::string_view BuildVersion();
// The build time in Unix seconds, as text, and the short commit it was built from.
std::string_view BuildTimestamp();
std::string_view BuildCommit();
// "3.1.9 (built: 2026-12-15 16:22) abc1234", or the bare version without a build time.
std::string VersionFull();
std::string VersionFullOf(std::string_view version, std::string_view timestamp, std::string_view commit);

// The build's platform in the service's lower-case naming: "linux", and
// "amd64", "arm64", "mipsle" and so on.
std::string_view BuildOs();
std::string_view BuildArch();

// True when frpc version text a is older than b.
bool FrpcVersionLessThan(std::string_view a, std::string_view b);

}  // namespace tunlab::util
