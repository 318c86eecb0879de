// This process's threads, as /proc shows them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tunlab::testing {

// The threads running now; with a name, only those of that name (as the
// thread set it, cut to the system's 15 bytes).
std::size_t ThreadCount(std::string_view name = {});

}  // namespace tunlab::testing
