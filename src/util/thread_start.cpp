// The test switch behind StartThread.
#include "util/thread_start.h"

#include <atomic>
#include <cerrno>

namespace tunlab::util {

namespace {
std::atomic<int> g_refusals{0};
}  // namespace

void detail::ThrowIfThreadStartsRefused() {
  if (g_refusals.load(std::memory_order_relaxed) > 0) {
    throw std::system_error(EAGAIN, std::generic_category());
  }
}

ThreadStartRefusal::ThreadStartRefusal() { g_refusals.fetch_add(1); }
ThreadStartRefusal::~ThreadStartRefusal() { g_refusals.fetch_sub(1); }

}  // namespace tunlab::util
