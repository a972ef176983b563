#!/bin/bash
# Trains the amplitude-shape codebooks and regenerates quant/amp_codebooks.cpp.
#
#   tools/train/train.sh [CORPUS]        (default: tools/train/corpus)
#
# CORPUS is what build_corpus.sh made. Builds the training tool in
# build-train/, writes the codebook source (QKD_CODEBOOK_OUT overrides the
# destination) and the measured figures to tools/train/out/report.txt. The
# same corpus gives the same file, bit for bit, whatever the thread count.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
corpus=${1:-$here/corpus}
out=${QKD_CODEBOOK_OUT:-$root/quant/amp_codebooks.cpp}
cmake -S "$root" -B "$root/build-train" -DCMAKE_BUILD_TYPE=Release -DQKD_BUILD_TESTS=OFF -DQKD_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-train" -j"$(nproc)" --target train_codebooks
mkdir -p "$here/out"
"$root/build-train/bin/train_codebooks" --corpus "$corpus" --out "$out" --report "$here/out/report.txt" --lsd
echo "wrote $out; figures in $here/out/report.txt" >&2
