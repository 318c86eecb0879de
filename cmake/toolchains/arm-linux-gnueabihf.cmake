# Cross build for 32-bit Arm Linux with hardware floating point (Debian's
# armhf: ARMv7, the usual router and single-board computer) with Debian's
# g++-arm-linux-gnueabihf; see debian-cross.cmake.
set(TUNLAB_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TUNLAB_DEB_ARCHITECTURE armhf)
set(TUNLAB_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that passing some structures by value changed in GCC 7.1; every
# object here is built by the same compiler, so the note says nothing.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
