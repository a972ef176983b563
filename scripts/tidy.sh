#!/usr/bin/env bash
# clang-tidy over the project's own sources with the checks in .clang-tidy.
#   scripts/tidy.sh [build dir with compile_commands.json]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# Every folder of cmake/floors, and the qkd tool above them.
mapfile -t folders < <(awk '!/^#/ && NF { print $1 "/*.cpp" }' cmake/floors)
git ls-files "${folders[@]}" 'tools/qkd/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: clean"
