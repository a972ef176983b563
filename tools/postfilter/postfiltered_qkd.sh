#!/usr/bin/env bash
# qkd as the harness calls it, with the learned post-filter after every decode:
#   tools/eval/run.sh --qkd "$PWD/tools/postfilter/postfiltered_qkd.sh" ...
# QKD_BUILD names the build folder holding bin/qkd and bin/postfilter_apply (default: build).
set -euo pipefail
build=${QKD_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
qkd=$build/bin/qkd
if [[ ${1:-} != decode ]]; then exec "$qkd" "$@"; fi
in=${*: -2:1}
out=${*: -1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$qkd" decode -q -t raw "$in" "$tmp/decoded.raw"
"$qkd" info --frames "$in" >"$tmp/frames.csv"
"$build/bin/postfilter_apply" "$tmp/decoded.raw" "$tmp/frames.csv" "$out"
