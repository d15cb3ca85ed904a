# 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, tests under
# qemu-aarch64 (qemu-user):
#
#   cmake -S . -B build-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# or `cmake --preset aarch64`.
set(QUORLIN_TARGET_TRIPLE aarch64-linux-gnu)
set(QUORLIN_TARGET_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
