# Cross build with one of Debian's cross compilers (g++-<triple>), the
# target's programs run under user-mode QEMU (qemu-user). Included by a
# toolchain file per target, which sets QUORLIN_TARGET_TRIPLE (the compiler's
# prefix, such as aarch64-linux-gnu) and QUORLIN_TARGET_PROCESSOR (as CMake
# and QEMU name it, such as aarch64).
#
# Libraries, headers, CMake package files and pkg-config files are looked up
# for the target only: in the cross compiler's root (/usr/<triple>) and in
# Debian's multiarch directories of the target (a package such as
# libcairo2-dev:arm64 puts its libraries and .pc files under
# /usr/lib/<triple>). What the build machine alone has (its cairo, oneTBB,
# Google Benchmark, muparser) is not seen, so the parts that need it are left
# out and configure says so.
if(NOT QUORLIN_TARGET_TRIPLE OR NOT QUORLIN_TARGET_PROCESSOR)
    message(FATAL_ERROR "debian-cross.cmake needs QUORLIN_TARGET_TRIPLE and QUORLIN_TARGET_PROCESSOR")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUORLIN_TARGET_PROCESSOR})
set(QUORLIN_TARGET_ROOT /usr/${QUORLIN_TARGET_TRIPLE})

# C for GoogleTest's project, when it is built from its sources.
set(CMAKE_C_COMPILER ${QUORLIN_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORLIN_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORLIN_TARGET_TRIPLE})

# "/" is a root for the multiarch directories (lib/<triple>) and the headers
# in /usr/include; the build machine's libraries are under lib/<its triple>,
# which is not searched.
set(CMAKE_FIND_ROOT_PATH ${QUORLIN_TARGET_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and the architecture-independent
# ones, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${QUORLIN_TARGET_TRIPLE}/pkgconfig:${QUORLIN_TARGET_ROOT}/lib/pkgconfig:/usr/share/pkgconfig")

# Test programs, test discovery and the test scripts run the target's
# programs through the emulator, with the cross compiler's root as the place
# of the dynamic loader and the C and C++ runtimes.
set(QUORLIN_QEMU qemu-${QUORLIN_TARGET_PROCESSOR} CACHE STRING "User-mode emulator for the target")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORLIN_QEMU} -L ${QUORLIN_TARGET_ROOT})
