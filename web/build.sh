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

# Every engine folder there is (the layout may gain a ground floor), the frame
# parameter reader of the qkd tool, and the page's own wrapper.
sources=()
for dir in core engine quant analysis synthesis dsp; do
  [ -d "$root/$dir" ] && sources+=("$root/$dir"/*.cpp)
done
sources+=("$root/tools/qkd/frame_info.cpp" "$root/web/qkd_web.cpp")

# Same bits as the native build: no contraction into FMA, no fast-math.
flags=(-std=c++20 -O2 -Wall -Wextra -ffp-contract=off -I"$root")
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
em++ -O2 "${objects[@]}" -o "$site/qkd_engine.js" \
  -sENVIRONMENT=worker -sMODULARIZE=1 -sEXPORT_NAME=createQkdEngine \
  -sALLOW_MEMORY_GROWTH=1 -sEXPORTED_FUNCTIONS="$exports" \
  -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAP16,HEAPF32

cp "$root"/web/*.html "$root"/web/*.css "$root"/web/*.js "$site"/
cp "$root/samples/ru_0040.wav" "$root/samples/LICENSE" "$site"/
echo "web: the page is in $site"
