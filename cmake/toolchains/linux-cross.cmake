# What the Linux cross toolchains share; each sets, before including this:
#   QKD_CROSS_TRIPLE     the cross compiler's prefix and sysroot (/usr/TRIPLE)
#   QKD_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   QKD_CROSS_QEMU       the qemu-user program that runs the target's programs
#
# Only the C library lives in the sysroot: libsndfile, libsoxr, GStreamer and
# Python are not found, so the tool takes raw 8000 Hz PCM only and the
# GStreamer and Python parts are left out. GoogleTest is built from Debian's
# sources (tests/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QKD_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${QKD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QKD_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${QKD_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QKD_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${QKD_CROSS_TRIPLE}-nm CACHE FILEPATH "")

# Libraries and headers from the target's sysroot only, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QKD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must never answer with the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QKD_CROSS_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the target's programs under qemu-user, with the sysroot as the
# prefix of the dynamic loader and the shared libraries. The loader would still
# take the libraries the build machine's cache names where the machine has the
# target's architecture too (libc6:i386 beside Wine): a C library of another
# build than the sysroot's loader, which hangs in the first pthread_create.
# The sysroot's libraries come first for that.
find_program(QKD_QEMU_PROGRAM NAMES ${QKD_CROSS_QEMU} ${QKD_CROSS_QEMU}-static)
if(QKD_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QKD_QEMU_PROGRAM} -L /usr/${QKD_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${QKD_CROSS_TRIPLE}/lib)
endif()
