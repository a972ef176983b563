# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu, run under qemu-i386.
#
#   cmake -S . -B build-cross-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake
set(QKD_CROSS_TRIPLE i686-linux-gnu)
set(QKD_CROSS_PROCESSOR i686)
set(QKD_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Float arithmetic in SSE2 registers as on x86-64, never on the x87 stack, whose
# 80-bit intermediates would change the encoded bits and decoded samples
# (scripts/cross.sh checks the engine's code for x87 arithmetic).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
