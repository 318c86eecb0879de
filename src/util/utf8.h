// UTF-8 checks for texts that come from outside (child output, API answers,
// relay messages) on their way into log records and control messages, whose
// string fields readers decode strictly: one bad byte there makes a whole
// message, and every stream that carries it, unreadable.
#pragma once

#include <string>
#include <string_view>

namespace tunlab::util {

// Whether `s` is well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed part (the practice browsers and decoders share), so
// the text around it survives as it was.
std::string ToValidUtf8(std::string_view s);

}  // namespace tunlab::util
