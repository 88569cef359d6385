# 32-bit x86 (32-bit long, size_t and time_t): Debian i386. See cross.cmake.
set(VORNEL_CROSS_ARCH i386)
set(VORNEL_CROSS_TRIPLET i686-linux-gnu)
set(VORNEL_CROSS_MULTIARCH i386-linux-gnu)
set(VORNEL_CROSS_QEMU i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
