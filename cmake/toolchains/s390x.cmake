# 64-bit IBM Z, big-endian: Debian s390x. See cross.cmake.
set(VORNEL_CROSS_ARCH s390x)
set(VORNEL_CROSS_TRIPLET s390x-linux-gnu)
set(VORNEL_CROSS_QEMU s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
