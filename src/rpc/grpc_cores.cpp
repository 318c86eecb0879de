// gRPC sizes its thread pools (the event engine's workers, the synchronous
// server's completion queues and their pollers) by the number of cores: on a
// 64-core server the daemon would idle with some seventy threads for a control
// socket that sees a handful of calls. gRPC reads the count from
// gpr_cpu_num_cores(); this definition, linked into the executable, takes the
// place of the library's, since the dynamic linker binds every caller (the
// library's own calls too) to the executable's symbol first. The handlers'
// threads are bounded separately, by the server's own limits.
#include <grpc/support/cpu.h>

#include <unistd.h>

#include <algorithm>

namespace {
constexpr long kGrpcCores = 2;
}

extern "C" unsigned gpr_cpu_num_cores(void) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp(online, 1L, kGrpcCores));
}
