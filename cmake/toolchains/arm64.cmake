# 64-bit ARM, little-endian: Debian arm64. See cross.cmake.
set(VORNEL_CROSS_ARCH arm64)
set(VORNEL_CROSS_TRIPLET aarch64-linux-gnu)
set(VORNEL_CROSS_QEMU aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
