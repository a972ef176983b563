#!/usr/bin/env bash
# Builds the page into a folder of static files (default build-web/site): the
# engine compiled to WebAssembly from the same sources and with the same
# floating-point rules as the native build, the page and the bundled sample.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-web}"
site="$out/site"
mkdir -p "$site"
# Debian's emscripten runs its JavaScript tools with node modules from Debian's
# folder, which a node from elsewhere does not search by itself.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

# libsoxr, which the qkd tool resamples with, built for the browser from
# Debian's source package; once per build folder.
deps="$out/deps"
. "$root/scripts/deb-src.sh"

if [ ! -f "$deps/.complete" ]; then
  need_deb_src "web build" libsoxr || exit 1
  src="$out/deps-src"
  rm -rf "$deps" "$src"
  mkdir -p "$src"
  echo "web build: building libsoxr for WebAssembly"
  (cd "$src" && apt-get source -qq libsoxr >/dev/null 2>&1) || { echo "web build: apt-get source libsoxr failed" >&2; exit 1; }
  emcmake cmake -S "$(ls -d "$src"/libsoxr-*/ | head -1)" -B "$src/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF >"$src/soxr.log" 2>&1 &&
    cmake --build "$src/build" -j 4 >>"$src/soxr.log" 2>&1 &&
    cmake --install "$src/build" >>"$src/soxr.log" 2>&1 || {
    tail -30 "$src/soxr.log" >&2
    echo "web build: libsoxr failed to build" >&2
    exit 1
  }
  touch "$deps/.complete"
fi

# The engine's libraries from the tree's own CMake targets, with the native
# build's floating-point rules (no contraction into FMA, no fast-math) and, as
# there, warnings as errors; linked with the page's wrapper (web/CMakeLists.txt).
emcmake cmake -S "$root" -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release -DQKD_WERROR=ON \
  -DQKD_WEB_DEPS="$deps" -DQKD_WEB_SITE="$site" >"$out/cmake.log" 2>&1 || {
  tail -30 "$out/cmake.log" >&2
  echo "web build: configuring failed" >&2
  exit 1
}
cmake --build "$out/cmake" -j 4

cp "$root"/web/*.html "$root"/web/*.css "$root"/web/*.js "$root"/web/*.svg "$site"/
cp "$root/samples/ru_0040.wav" "$root/samples/LICENSE" "$site"/
echo "web: the page is in $site"
