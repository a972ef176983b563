#!/bin/sh
# Builds the fuzz targets with clang and runs each one for a bounded time,
# starting from the committed seeds.
#   fuzz/run.sh [seconds per target] [build dir]
# Crashes land in <build dir>/artifacts; corpora grow in <build dir>/corpus.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-180}
build=${2:-$here/../build-fuzz}
CC=clang CXX=clang++ cmake -S "$here/.." -B "$build" -DQKD_FUZZ=ON >/dev/null
cmake --build "$build" -j8
mkdir -p "$build/artifacts"
status=0
for pair in decoder:fuzz_decoder encoder:fuzz_encoder encoder:fuzz_encoder_perceptual stream:fuzz_decoding_stream libqkd:fuzz_libqkd; do
  name=${pair%%:*}
  target=${pair#*:}
  mkdir -p "$build/corpus/$name"
  echo "== $target for ${secs}s"
  "$build/bin/$target" -max_total_time="$secs" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$here/corpus/$name" || status=1
done
exit $status
