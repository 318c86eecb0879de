// The nesting bound for JSON that comes from outside the process (the
// configuration file, API answers, update tasks, DoH answers, frpc reports).
// JSON libraries copy and print nested values recursively, so a document of
// a hundred thousand brackets overflows the stack long after it has parsed;
// checking the text first turns it into a malformed input instead.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace tunlab::util {

// Arrays and objects nested deeper than this are refused. The documents this
// daemon reads are a few levels deep; the bound leaves ample room.
inline constexpr std::size_t kMaxJsonDepth = 64;

// An error when `text` opens more than `max_depth` arrays or objects inside
// one another. Brackets inside strings do not count. Only the nesting is
// checked: the parser that follows judges everything else.
Error CheckJsonDepth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace tunlab::util
