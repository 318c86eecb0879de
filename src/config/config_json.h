// The config.json text format: a strict field-by-field reader and the
// indented, HTML-safe writer.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tunlab::config {

class Config;

// Reads a JSON document into `c`. Keys match fields regardless of letter
// case, unknown keys are ignored, later duplicates win and null keeps the
// current value (a null list or byte string clears it). A malformed
// document sets nothing; a value of the wrong type is skipped, every other
// key is still applied, and the first such error is returned.
util::Error DecodeConfig(std::string_view text, Config& c);

// The file text: keys in declaration order, four-space indent, "<", ">",
// "&", U+2028 and U+2029 escaped, no trailing line break.
util::Result<std::string> EncodeConfig(const Config& c);

}  // namespace tunlab::config
