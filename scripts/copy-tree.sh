#!/usr/bin/env bash
# Copies the tree as it stands, committed or not, without what git ignores, into DEST.
#
#   bash scripts/copy-tree.sh DEST
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: copy-tree.sh DEST" >&2; exit 2; }
dest=$(realpath -m "$1")
cd "$(dirname "$0")/.."
mkdir -p "$dest"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$dest"
