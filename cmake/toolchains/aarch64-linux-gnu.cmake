# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), its programs run under user-mode QEMU (qemu-user):
#
#   cmake -S . -B build-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# or the aarch64 presets. Libraries, headers, CMake package files and
# pkg-config files are looked up for the target only: in the cross
# compiler's root (/usr/aarch64-linux-gnu) and in Debian's multiarch
# directories of the target (packages such as libcairo2-dev:arm64 put their
# libraries and .pc files under /usr/lib/aarch64-linux-gnu). Whatever the
# host alone has (cairo, oneTBB, Google Benchmark, muparser of the build
# machine) is not seen, so the parts that need it are left out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUORLIN_TARGET_TRIPLE aarch64-linux-gnu)
set(QUORLIN_TARGET_ROOT /usr/${QUORLIN_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${QUORLIN_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORLIN_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORLIN_TARGET_TRIPLE})

# "/" is in the roots for the multiarch directories (lib/aarch64-linux-gnu)
# and the headers in /usr/include; the host's libraries are under
# lib/x86_64-linux-gnu and so not found.
set(CMAKE_FIND_ROOT_PATH ${QUORLIN_TARGET_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${QUORLIN_TARGET_TRIPLE}/pkgconfig:${QUORLIN_TARGET_ROOT}/lib/pkgconfig:/usr/share/pkgconfig")

# Test programs, test discovery and the test scripts run the target's
# programs through the emulator, with the cross compiler's root as the
# place of the dynamic loader and the C++ runtime.
set(QUORLIN_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} CACHE STRING "User-mode emulator for the target")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORLIN_QEMU} -L ${QUORLIN_TARGET_ROOT})
