#!/usr/bin/env bash
# Throughput of qkd.batch on a local Dask cluster against `qkd encode -j N -d` on
# the same machine, side by side: the same inputs, N worker processes against N
# conversions at a time, in turn for a few rounds, and the outputs compared.
#
#   bench/batch_vs_tool.sh [-j N] [-r ROUNDS] [-x COPIES] [FOLDER]
#
# FOLDER holds .raw files (default: one speaker of the training corpus,
# tools/train/corpus/audio/festvox-ru/msu_ru_nsh, 620 files, 1.5 hours); -x
# takes each file that many times, under other names (links), for a longer run
# over which the cluster's start weighs less. Needs a release build in build/
# with the Python module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=4 rounds=2 copies=1
while getopts j:r:x: opt; do
  case $opt in j) jobs=$OPTARG ;; r) rounds=$OPTARG ;; x) copies=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
folder=${1:-tools/train/corpus/audio/festvox-ru/msu_ru_nsh}
[ -x build/bin/qkd ] && [ -d build/python/qkd ] || { echo "batch_vs_tool: build/ needs qkd and the Python module" >&2; exit 1; }
[ -d "$folder" ] || { echo "batch_vs_tool: $folder: no such folder" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/in"
for copy in $(seq "$copies"); do
  for f in "$folder"/*.raw; do ln -s "$(realpath "$f")" "$scratch/in/$copy-$(basename "$f")"; done
done
mapfile -t files < <(find "$scratch/in" -maxdepth 1 -name '*.raw' | sort)
folder=$scratch/in
bytes=$(cat "${files[@]}" | wc -c)
speech=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 16000 }')
echo "batch_vs_tool: ${#files[@]} files, $speech s of speech, $jobs at a time, $rounds rounds"

seconds() { local t0=$EPOCHREALTIME; "$@"; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
for round in $(seq "$rounds"); do
  rm -rf "$scratch/tool" "$scratch/batch"
  tool=$(seconds build/bin/qkd encode -q -j "$jobs" "${files[@]}" -d "$scratch/tool")
  batch=$(seconds env PYTHONPATH=build/python /usr/bin/python3 -m qkd.batch -q --workers "$jobs" "$folder" \
    "$scratch/batch" 2>/dev/null)
  diff -r "$scratch/tool" "$scratch/batch" >/dev/null || { echo "batch_vs_tool: the outputs differ" >&2; exit 1; }
  awk -v r="$round" -v t="$tool" -v b="$batch" -v s="$speech" 'BEGIN {
    printf "round %d: qkd -j: %6.2f s (%4.0fx real time)   qkd.batch: %6.2f s (%4.0fx)   batch/tool time %.2f\n",
           r, t, s / t, b, s / b, b / t }'
done
