// gRPC sizes its thread pools (the event engine's workers, the synchronous
// server's completion queues and their pollers) by the number of cores: on a
// 64-core server the daemon would idle with some seventy threads for a control
// socket that sees a handful of calls. gRPC reads the count from
// gpr_cpu_num_cores(), and this file puts a cap in its place. The handlers'
// threads are bounded separately, by the server's own limits.
//
// With gRPC linked statically (the executables that ship), the linker's
// --wrap sends every call from gRPC's objects here (cmake/static_link.cmake);
// the current core's number, which indexes tables of that size, is wrapped
// as well. With shared gRPC libraries (sanitizer and test builds) the
// definition in the executable takes the library's place, since the dynamic
// linker binds every caller (the library's own calls too) to it first.
#include <grpc/support/cpu.h>

#include <unistd.h>

#include <algorithm>

namespace {
constexpr long kGrpcCores = 2;

unsigned cappedCores() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp(online, 1L, kGrpcCores));
}
}  // namespace

#ifdef TUNLAB_GRPC_CORES_WRAPPED
// The linker's --wrap names these; they cannot be chosen.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" unsigned __real_gpr_cpu_current_cpu(void);
extern "C" unsigned __wrap_gpr_cpu_num_cores(void) { return cappedCores(); }
extern "C" unsigned __wrap_gpr_cpu_current_cpu(void) { return __real_gpr_cpu_current_cpu() % cappedCores(); }
// NOLINTEND(bugprone-reserved-identifier)
#else
extern "C" unsigned gpr_cpu_num_cores(void) { return cappedCores(); }
#endif
