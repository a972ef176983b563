#!/usr/bin/env bash
# Builds the page into a folder of static files (default build-web/site): the
# engine compiled to WebAssembly from the same sources and with the same
# floating-point rules as the native build, the page and the bundled sample.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-web}"
site="$out/site"
mkdir -p "$out/obj" "$site"
# Debian's emscripten runs its JavaScript tools with node modules from Debian's
# folder, which a node from elsewhere does not search by itself.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

# libsoxr, which the qkd tool resamples with, built for the browser from
# Debian's source package; once per build folder.
deps="$out/deps"

# Adds source packages to every Debian archive the machine installs from
# (one-line and deb822 lists under the apt folder $1).
add_source_types() {
  local apt=$1 f
  : >"$apt/sources.list.d/qkd-web-src.list"
  for f in "$apt/sources.list" "$apt"/sources.list.d/*.list; do
    if [ -f "$f" ]; then sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$apt/sources.list.d/qkd-web-src.list"; fi
  done
  for f in "$apt"/sources.list.d/*.sources; do
    case "$(basename "$f")" in qkd-*) continue ;; esac
    if [ -f "$f" ]; then
      sed 's/^Types: deb$/Types: deb-src/' "$f" >"$apt/sources.list.d/qkd-web-src-$(basename "$f")"
    fi
  done
}
if [ ! -f "$deps/.complete" ]; then
  if ! apt-cache showsrc libsoxr 2>/dev/null | grep -q '^Package: libsoxr'; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "web build: apt knows no source packages (deb-src); run as root to add Debian's" >&2
      exit 1
    fi
    add_source_types /etc/apt
    apt-get update -qq
  fi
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

# Every engine folder there is (the layout may gain a ground floor), the frame
# parameter reader of the qkd tool, and the page's own wrapper.
sources=()
for dir in core engine quant analysis synthesis search dsp; do
  [ -d "$root/$dir" ] && sources+=("$root/$dir"/*.cpp)
done
sources+=("$root/tools/qkd/frame_info.cpp" "$root/web/qkd_web.cpp")

# Same bits as the native build: no contraction into FMA, no fast-math; and, as
# there, warnings are errors.
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -ffp-contract=off -I"$root" -I"$deps/include")
objects=()
pids=()
for src in "${sources[@]}"; do
  rel="${src#"$root"/}"
  obj="$out/obj/${rel//\//_}.o"
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$0" -nt "$obj" ] ||
     find "$root" -name '*.h' -newer "$obj" -not -path "$root/build*" -not -path '*/node_modules/*' | grep -q .; then
    em++ "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
    # At most four compilers at a time on a shared machine.
    if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

exports=_malloc,_free,_qkdw_encoder_create,_qkdw_encoder_destroy,_qkdw_encode,_qkdw_decoder_create
exports+=,_qkdw_decoder_destroy,_qkdw_decoder_add_gap,_qkdw_decode,_qkdw_decoder_position,_qkdw_frame_tracks
exports+=,_qkdw_resample,_qkdw_resampled_capacity,_qkdw_decoder_frame_capacity
# libsoxr calls its FFT routines through pointers cast to other types, which
# WebAssembly refuses unless the casts are emulated.
em++ -O2 "${objects[@]}" "$deps/lib/libsoxr.a" -o "$site/qkd_engine.js" \
  -sENVIRONMENT=worker -sMODULARIZE=1 -sEXPORT_NAME=createQkdEngine \
  -sALLOW_MEMORY_GROWTH=1 -sEXPORTED_FUNCTIONS="$exports" \
  -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAP16,HEAP32,HEAPF32 \
  -sEMULATE_FUNCTION_POINTER_CASTS=1

cp "$root"/web/*.html "$root"/web/*.css "$root"/web/*.js "$site"/
cp "$root/samples/ru_0040.wav" "$root/samples/LICENSE" "$site"/
echo "web: the page is in $site"
