#!/usr/bin/env bash
# clang-tidy over the project's own sources with the checks in .clang-tidy.
#   scripts/tidy.sh [build dir with compile_commands.json]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
git ls-files 'core/*.cpp' 'dsp/*.cpp' 'quant/*.cpp' 'analysis/*.cpp' 'synthesis/*.cpp' 'search/*.cpp' \
  'engine/*.cpp' 'plugin/*.cpp' 'host/*.cpp' 'lib/*.cpp' 'tools/qkd/*.cpp' 'gst/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: clean"
