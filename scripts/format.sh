#!/usr/bin/env bash
# Applies .clang-format to the project's C and C++ sources, or with --check
# lists the files it would change and fails. Generated tables are left as
# their generators write them.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' '*.c' | grep -v -e '^quant/amp_codebooks\.cpp$' -e '^tools/train/provisional_codebooks\.cpp$' \
  -e '^synthesis/postfilter_weights\.cpp$' -e '^tests/synthesis/postfilter_fixture\.h$')
if [ "${1:-}" = --check ]; then
  bad=0
  for f in $files; do
    clang-format "$f" | cmp -s - "$f" || { echo "$f"; bad=1; }
  done
  exit $bad
fi
echo "$files" | xargs clang-format -i
