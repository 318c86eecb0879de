// The test switch behind StartThread.
#include "util/thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tunlab::util {

namespace {
std::atomic<int> g_refusals{0};
}  // namespace

void detail::ThrowIfThreadStartsRefused() {
  if (g_refusals.load(std::memory_order_relaxed) > 0) {
    throw std::system_error(EAGAIN, std::generic_category());
  }
}

void NameThisThread(const char* name) {
  char cut[16] = {};
  std::memcpy(cut, name, ::strnlen(name, sizeof cut - 1));
  (void)::pthread_setname_np(::pthread_self(), cut);
}

ThreadNameScope::ThreadNameScope(const char* name) {
  (void)::pthread_getname_np(::pthread_self(), old_, sizeof old_);
  NameThisThread(name);
}
ThreadNameScope::~ThreadNameScope() { NameThisThread(old_); }

ThreadStartRefusal::ThreadStartRefusal() { g_refusals.fetch_add(1); }
ThreadStartRefusal::~ThreadStartRefusal() { g_refusals.fetch_sub(1); }

}  // namespace tunlab::util
