# Cross build for 64-bit Arm Linux (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu. The target's libraries and headers come from a
# sysroot made of Debian's :arm64 packages (scripts/cross-build arm64 lays one
# out); pass its path as TUNLAB_SYSROOT. Programs that run during the build
# (protoc, grpc_cpp_plugin) are the host's; the build's own arm64 programs
# (tunlab-docgen, the unit tests) run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The Debian architecture of the package (cmake/packaging.cmake).
set(TUNLAB_DEB_ARCHITECTURE arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects read this file again without the cache; the variable
# reaches them through the environment.
if(NOT TUNLAB_SYSROOT AND DEFINED ENV{TUNLAB_SYSROOT})
  set(TUNLAB_SYSROOT "$ENV{TUNLAB_SYSROOT}")
endif()
if(NOT TUNLAB_SYSROOT OR NOT IS_DIRECTORY "${TUNLAB_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "TUNLAB_SYSROOT must name an arm64 sysroot (see scripts/cross-build); got '${TUNLAB_SYSROOT}'")
endif()
set(ENV{TUNLAB_SYSROOT} "${TUNLAB_SYSROOT}")

set(CMAKE_SYSROOT "${TUNLAB_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TUNLAB_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TUNLAB_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${TUNLAB_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TUNLAB_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs arm64 programs built here: custom commands naming an executable
# target, gtest_discover_tests and ctest prepend it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${TUNLAB_SYSROOT}")
