// The man page's generated parts: roff text for the command table.
#pragma once

#include <string>

namespace tunlab::docgen {

// Escapes text for a roff line: backslashes, hyphens, and a leading dot or
// quote that would otherwise start a request.
std::string RoffEscape(const std::string& text);

// Replaces the template's marker lines ".\" @COMMANDS@" and ".\" @OPTIONS@"
// with the command and option lists, and "@VERSION@" and "@DATE@" with the
// given texts.
std::string FillManPage(std::string page, const std::string& version, const std::string& date);

}  // namespace tunlab::docgen
