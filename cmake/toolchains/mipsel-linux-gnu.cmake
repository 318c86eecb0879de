# Cross build for 32-bit little-endian MIPS Linux (Debian's mipsel, the
# small routers) with Debian's g++-mipsel-linux-gnu; see debian-cross.cmake.
set(TUNLAB_TRIPLET mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(TUNLAB_DEB_ARCHITECTURE mipsel)
set(TUNLAB_EMULATOR qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
