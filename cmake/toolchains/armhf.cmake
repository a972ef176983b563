# Cross build for 32-bit ARM Linux (hard-float ABI, ARMv7 with VFPv3-D16 and
# Thumb-2, as Debian's g++-arm-linux-gnueabihf builds by default), run under qemu-arm.
#
#   cmake -S . -B build-cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(QKD_CROSS_TRIPLE arm-linux-gnueabihf)
set(QKD_CROSS_PROCESSOR armv7l)
set(QKD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# GCC notes each std::sort of a small struct that GCC 7.1 passed differently;
# nothing here links code built by a compiler that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
