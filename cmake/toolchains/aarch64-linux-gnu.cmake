# Cross build for 64-bit Arm Linux (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu; see debian-cross.cmake.
set(TUNLAB_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# The Debian architecture of the package (cmake/packaging.cmake).
set(TUNLAB_DEB_ARCHITECTURE arm64)
set(TUNLAB_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
