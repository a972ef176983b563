# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, run under qemu-aarch64.
#
#   cmake -S . -B build-cross-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
set(QKD_CROSS_TRIPLE aarch64-linux-gnu)
set(QKD_CROSS_PROCESSOR aarch64)
set(QKD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
