# Cross build for 32-bit Windows with Debian's i686-w64-mingw32 compiler.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
#
# The posix thread model is used so that std::mutex and friends work; its
# runtime (libgcc, libstdc++, winpthread) is linked statically, so the DLLs and
# programs need nothing beside them but Windows' own system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QKD_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QKD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QKD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QKD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QKD_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QKD_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${QKD_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

# Float arithmetic as on the 64-bit build: SSE2 registers, not the x87 stack,
# whose 80-bit intermediates would change the encoded bits and decoded samples.
# -mstackrealign: hosts built by other compilers may call in with a stack
# aligned to 4 bytes only; SSE spills need 16.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")

# -static makes the linker take the static winpthread as well as libgcc and
# libstdc++; import libraries of system DLLs and of our own DLLs still link.
set(QKD_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QKD_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QKD_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QKD_MINGW_STATIC_RUNTIME}")

# Look for libraries and headers in the target's sysroot only, programs on the build machine.
# QKD_WIN32_DEPS: a prefix with third-party libraries built for the target
# (scripts/build-win32.sh builds the qkd tool's there); searched like the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${QKD_MINGW_TRIPLE})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QKD_WIN32_DEPS)
if(QKD_WIN32_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QKD_WIN32_DEPS})
  # pkg-config must see the target's .pc files only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${QKD_WIN32_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${QKD_MINGW_TRIPLE}/lib/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs under Wine.
find_program(QKD_WINE_PROGRAM NAMES wine)
if(QKD_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QKD_WINE_PROGRAM})
endif()
