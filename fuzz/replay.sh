#!/bin/sh
# Runs each fuzz harness once over every input of its committed seed corpus
# (fuzz/corpus/NAME): a quick regression check, not a fuzzing run.
#   fuzz/replay.sh [build dir]
# fuzz/make_seeds.py wrote the seeds; inputs that once found a fault belong there too.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-fuzz}
jobs=$(nproc 2>/dev/null || echo 4)
CC=clang CXX=clang++ cmake -S "$here/.." -B "$build" -DQKD_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
for pair in decoder:fuzz_decoder encoder:fuzz_encoder encoder:fuzz_encoder_perceptual stream:fuzz_decoding_stream libqkd:fuzz_libqkd; do
  name=${pair%%:*}
  target=${pair#*:}
  count=$(ls "$here/corpus/$name" | wc -l)
  [ "$count" -gt 0 ] || { echo "fuzz replay: no seeds for $name" >&2; exit 1; }
  "$build/bin/$target" -runs=0 "$here/corpus/$name" >"$build/replay-$target.log" 2>&1 ||
    { cat "$build/replay-$target.log" >&2; echo "fuzz replay: $target failed" >&2; exit 1; }
  echo "fuzz replay: $target ran $count inputs"
done
