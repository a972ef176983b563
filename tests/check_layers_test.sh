#!/usr/bin/env bash
# The layer check passes on this tree and fails on a tree with one upward include.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python3 "$root/scripts/check_layers.py" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/core" "$scratch/engine"
printf '#include "engine/qkd_engine.h"\n' >"$scratch/core/alloc.h"
printf '#include "core/alloc.h"\n' >"$scratch/engine/decoder.cpp"
if python3 "$root/scripts/check_layers.py" "$scratch" >/dev/null 2>&1; then
  echo "check_layers.py accepted core -> engine" >&2
  exit 1
fi
printf '#include "synthesis/x.h"\n' >"$scratch/core/alloc.h"
mkdir -p "$scratch/analysis"
printf '#include "synthesis/decoder_state.h"\n' >"$scratch/analysis/pitch.cpp"
rm "$scratch/core/alloc.h"
if python3 "$root/scripts/check_layers.py" "$scratch" >/dev/null 2>&1; then
  echo "check_layers.py accepted analysis -> synthesis" >&2
  exit 1
fi
echo "layer check: ok"
