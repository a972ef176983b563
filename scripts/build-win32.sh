#!/usr/bin/env bash
# Cross-builds the 32-bit Windows tree and checks what it produced:
# PE32 i386 binaries, a plug-in that exports nothing, and no MinGW runtime DLL
# needed beside them. Installs the cross compiler and Wine when missing, and
# builds the qkd tool's audio libraries for the target.
#
#   scripts/build-win32.sh             builds into build-win32
#   QKD_WIN32_BUILD_DIR=dir scripts/build-win32.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QKD_WIN32_BUILD_DIR:-build-win32}
case $build in /*) ;; *) build=$PWD/$build ;; esac
triple=i686-w64-mingw32

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The cross compiler (posix thread model), Wine for running the results,
# GoogleTest's sources and CLI11's headers, which serve the target as they are,
# and dpkg-dev to unpack source packages.
install_win32_tools() {
  local pkgs=(cmake make g++-mingw-w64-i686 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest
    libcli11-dev nlohmann-json3-dev dpkg-dev wine wine32:i386)
  local missing=() p
  for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-win32: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  echo "build-win32: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Source entries for the archives apt already uses: the same URIs, suites,
# components and options, of type deb-src. Writes PREFIX.sources (from deb822
# files) and PREFIX.list (from one-line entries); no archive is named here.
derive_deb_src() {
  local prefix=$1 f
  local deb822=() oneline=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$prefix.sources" ] && deb822+=("$f")
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$prefix.list" ] && oneline+=("$f")
  done
  if [ ${#deb822[@]} -gt 0 ]; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, line, "\n"); binary = 0; out = ""
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^[Tt]ypes:/) {
            if (line[i] ~ /(^|[ \t:])deb([ \t]|$)/) binary = 1
            line[i] = "Types: deb-src"
          }
          if (line[i] !~ /^#/) out = out line[i] "\n"
        }
        if (binary && $0 !~ /^[Ee]nabled:[ \t]*no/) printf "%s\n", out
      }' "${deb822[@]}" >"$prefix.sources"
    [ -s "$prefix.sources" ] || rm -f "$prefix.sources"
  fi
  if [ ${#oneline[@]} -gt 0 ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "${oneline[@]}" >"$prefix.list"
    [ -s "$prefix.list" ] || rm -f "$prefix.list"
  fi
}

# Debian builds libsndfile and libsoxr for Linux only: the tool's copies for the
# target are built from Debian's source packages, static and without codec
# libraries of their own (WAV, AIFF and the other built-in formats). Done once
# per build tree; the prefix also gets CLI11's headers and CMake files.
deps=$build/deps
build_win32_deps() {
  [ -f "$deps/.complete" ] && return 0
  local src=$build/deps-src toolchain=$PWD/cmake/toolchain-mingw32.cmake
  if ! apt-cache showsrc libsndfile libsoxr 2>/dev/null | grep -q '^Package: libsoxr'; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "build-win32: apt knows no source packages (deb-src); run as root to add Debian's" >&2
      exit 1
    fi
    echo "build-win32: adding deb-src entries beside the machine's apt sources"
    derive_deb_src /etc/apt/sources.list.d/qkd-win32-src
    apt-get -o DPkg::Lock::Timeout=900 update -qq
  fi
  rm -rf "$deps" "$src"
  mkdir -p "$src" "$deps"
  echo "build-win32: building libsoxr and libsndfile for the target"
  (cd "$src" && apt-get source -qq libsoxr libsndfile >/dev/null 2>&1) || {
    echo "build-win32: apt-get source libsoxr libsndfile failed" >&2
    exit 1
  }
  local common=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps"
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
  cmake -S "$(ls -d "$src"/libsoxr-*/ | head -1)" -B "$src/build-soxr" "${common[@]}" \
    -DWITH_OPENMP=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_LSR_BINDINGS=OFF >"$src/soxr.log" 2>&1 &&
    cmake --build "$src/build-soxr" -j "$(nproc)" >>"$src/soxr.log" 2>&1 &&
    cmake --install "$src/build-soxr" >>"$src/soxr.log" 2>&1 || {
    tail -30 "$src/soxr.log" >&2
    echo "build-win32: libsoxr failed to build" >&2
    exit 1
  }
  cmake -S "$(ls -d "$src"/libsndfile-*/ | head -1)" -B "$src/build-sndfile" "${common[@]}" \
    -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DINSTALL_PKGCONFIG_MODULE=ON >"$src/sndfile.log" 2>&1 &&
    cmake --build "$src/build-sndfile" -j "$(nproc)" >>"$src/sndfile.log" 2>&1 &&
    cmake --install "$src/build-sndfile" >>"$src/sndfile.log" 2>&1 || {
    tail -30 "$src/sndfile.log" >&2
    echo "build-win32: libsndfile failed to build" >&2
    exit 1
  }
  # libsoxr installs no pkg-config file on Windows.
  mkdir -p "$deps/lib/pkgconfig"
  if [ ! -f "$deps/lib/pkgconfig/soxr.pc" ]; then
    local version
    version=$(basename "$(ls -d "$src"/libsoxr-*/ | head -1)")
    version=${version#libsoxr-}
    printf '%s\n' "prefix=$deps" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' 'Name: soxr' \
      'Description: High quality, one-dimensional sample-rate conversion library' "Version: ${version:-0.1.3}" \
      'Libs: -L${libdir} -lsoxr' 'Cflags: -I${includedir}' >"$deps/lib/pkgconfig/soxr.pc"
  fi
  mkdir -p "$deps/include" "$deps/share/cmake"
  cp -r /usr/include/CLI "$deps/include/"
  [ -d /usr/share/cmake/CLI11 ] && cp -r /usr/share/cmake/CLI11 "$deps/share/cmake/"
  touch "$deps/.complete"
}

# PE32 (not PE32+) for the i386 machine.
check_pe32_i386() {
  local f=$1 header
  header=$($triple-objdump -p "$f")
  if ! grep -q 'file format pei-i386' <<<"$header" || ! grep -Eq '^Magic[[:space:]]+010b' <<<"$header"; then
    echo "build-win32: $f is not a PE32 i386 image" >&2
    return 1
  fi
  if command -v file >/dev/null; then echo "  $(basename "$f"): $(file -b "$f")"; fi
}

# Names in the export name table (nothing when the image has no export table).
export_names() {
  $triple-objdump -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
    in_table && /^[[:space:]]*$/ { in_table = 0 }
    in_table { print $NF }'
}

# Windows' own DLLs and our host library are all a program or DLL may import.
check_imports() {
  local f=$1 dll bad=0
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | shell32.dll | ole32.dll | ws2_32.dll | kesta32.dll) ;;
      *)
        echo "build-win32: $f imports $dll, which is not a system DLL" >&2
        bad=1
        ;;
    esac
  done < <($triple-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
  return $bad
}

install_win32_tools
build_win32_deps

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQKD_BUILD_BENCH=OFF -DQKD_WIN32_DEPS="$deps" -DQKD_REQUIRE_AUDIO_FILES=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

bin="$build/bin"
status=0
for f in "$bin"/kesta32.dll "$bin"/qkd_plugin.dll "$bin"/qkd.exe "$bin"/test_*.exe; do
  [ -f "$f" ] || { echo "build-win32: missing $f" >&2; status=1; continue; }
  check_pe32_i386 "$f" || status=1
  check_imports "$f" || status=1
done

plugin_exports=$(export_names "$bin/qkd_plugin.dll")
if [ -n "$plugin_exports" ]; then
  echo "build-win32: qkd_plugin.dll exports functions:" >&2
  echo "$plugin_exports" | head -20 >&2
  status=1
fi
plugin_header=$($triple-objdump -p "$bin/qkd_plugin.dll")
if ! grep -qi 'DLL Name: kesta32.dll' <<<"$plugin_header"; then
  echo "build-win32: qkd_plugin.dll does not import kesta32.dll" >&2
  status=1
fi

host_exports=$(export_names "$bin/kesta32.dll")
for fn in ZUL_provider_library_handle ZUL_alloc_provider_handle ZUL_register_interface \
  ZUL_unregister_interface QEM_mem_alloc_lock QEM_mem_free_lock; do
  # 32-bit __stdcall names carry their argument size: ZUL_register_interface@16.
  if ! grep -Eq "^${fn}@[0-9]+$" <<<"$host_exports"; then
    echo "build-win32: kesta32.dll does not export $fn as __stdcall" >&2
    status=1
  fi
done

# The plug-in's C entry points are the ones it registers; each must use the
# host's calling convention, or the host's calls would fail silently.
not_stdcall=$($triple-nm -g --defined-only "$build/lib/libqkdplugin_core.a" |
  awk '$2 == "T" && $3 !~ /^__Z/ && $3 !~ /@[0-9]+$/ { print $3 }')
if [ -n "$not_stdcall" ]; then
  echo "build-win32: plug-in entry points without KESTA_CALL (__stdcall):" >&2
  echo "$not_stdcall" >&2
  status=1
fi

if [ $status -ne 0 ]; then
  echo "build-win32: checks FAILED" >&2
  exit $status
fi
echo "build-win32: $bin: PE32 i386, plug-in exports nothing, no runtime DLLs needed"
