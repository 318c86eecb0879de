# The part shared by the cross toolchain files beside it: each sets
# TUNLAB_TRIPLET, CMAKE_SYSTEM_PROCESSOR, TUNLAB_DEB_ARCHITECTURE and
# TUNLAB_EMULATOR and includes this file. The target's libraries and headers
# come from a sysroot made of Debian's packages of that architecture
# (scripts/cross-build lays one out); pass its path as TUNLAB_SYSROOT.
# Programs that run during the build (protoc, grpc_cpp_plugin) are the
# host's; the build's own target programs (tunlab-docgen, the unit tests)
# run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${TUNLAB_TRIPLET})

set(CMAKE_C_COMPILER ${TUNLAB_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TUNLAB_TRIPLET}-g++)

# try_compile projects read this file again without the cache; the variable
# reaches them through the environment.
if(NOT TUNLAB_SYSROOT AND DEFINED ENV{TUNLAB_SYSROOT})
  set(TUNLAB_SYSROOT "$ENV{TUNLAB_SYSROOT}")
endif()
if(NOT TUNLAB_SYSROOT OR NOT IS_DIRECTORY "${TUNLAB_SYSROOT}/usr/lib/${TUNLAB_TRIPLET}")
  message(FATAL_ERROR "TUNLAB_SYSROOT must name a ${TUNLAB_DEB_ARCHITECTURE} sysroot (see scripts/cross-build); got '${TUNLAB_SYSROOT}'")
endif()
set(ENV{TUNLAB_SYSROOT} "${TUNLAB_SYSROOT}")

set(CMAKE_SYSROOT "${TUNLAB_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TUNLAB_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TUNLAB_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${TUNLAB_SYSROOT}/usr/lib/${TUNLAB_TRIPLET}/pkgconfig:${TUNLAB_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs target programs built here: custom commands naming an executable
# target, gtest_discover_tests and ctest prepend it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TUNLAB_EMULATOR} -L "${TUNLAB_SYSROOT}")
