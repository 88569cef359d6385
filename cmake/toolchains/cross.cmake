# Shared part of the toolchain files beside it: Debian's cross compiler for
# the architecture named by VORNEL_CROSS_ARCH (Debian's name), the target's
# C library from that compiler's own directory (/usr/TRIPLET), and the
# target's other libraries from a private sysroot, build/sysroot/ARCH, that
# `scripts/deps cross-ARCH` unpacks from Debian's packages for the
# architecture. Programs are linked statically and run under qemu-user:
# user-mode qemu 7.2 can hang in pthread_create in a dynamically linked
# program, and a static one needs none of the target's shared libraries on
# the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${VORNEL_CROSS_TRIPLET}-g++)
# Debian's directory name for the target's libraries (the multiarch tuple),
# which for i386 differs from the compiler's triplet.
if(NOT DEFINED VORNEL_CROSS_MULTIARCH)
  set(VORNEL_CROSS_MULTIARCH ${VORNEL_CROSS_TRIPLET})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${VORNEL_CROSS_MULTIARCH})

cmake_path(ABSOLUTE_PATH CMAKE_CURRENT_LIST_DIR NORMALIZE OUTPUT_VARIABLE toolchains)
cmake_path(GET toolchains PARENT_PATH cmake_dir)
cmake_path(GET cmake_dir PARENT_PATH source_dir)
set(VORNEL_SYSROOT "${source_dir}/build/sysroot/${VORNEL_CROSS_ARCH}")
if(NOT EXISTS "${VORNEL_SYSROOT}/unpacked")
  message(FATAL_ERROR "no ${VORNEL_CROSS_ARCH} libraries in ${VORNEL_SYSROOT}: "
                      "run scripts/deps cross-${VORNEL_CROSS_ARCH} (as root the first time)")
endif()

set(CMAKE_FIND_ROOT_PATH "${VORNEL_SYSROOT}" "/usr/${VORNEL_CROSS_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VORNEL_SYSROOT}/usr/lib/${VORNEL_CROSS_MULTIARCH}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VORNEL_SYSROOT}")

# The unpacked headers sit in the sysroot's /usr/include, which the cross
# compiler does not search by itself.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${VORNEL_SYSROOT}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${VORNEL_SYSROOT}/usr/lib/${VORNEL_CROSS_MULTIARCH}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VORNEL_CROSS_QEMU})
