#!/bin/bash
# The evaluation in one command, from a fresh Debian 12 machine:
#
#   tools/eval/run.sh [-j N] [--quick] [--modes reference,perceptual] [--qkd PATH]
#
# Installs what it needs (as root; without root it only checks), builds qkd in
# build-eval/, builds the training corpus when tools/train/corpus is missing
# (about 3 minutes), then codes the corpus's held-out natural speech with every
# mode and prints the tables; they also go to tools/eval/out/tables.md, with one
# row per file, condition and mode in tools/eval/out/rows.tsv.
#   --check   also (or, with --check-only, only) checks the perceptual measure
#             against pairs of known order (tools/eval/check_measures.py).
set -euo pipefail
export LC_ALL=C LANG=C
cd "$(dirname "$0")/../.."

JOBS=$(nproc)
QKD=
CHECK=0
PASS=()
while (($#)); do
  case $1 in
    -j) JOBS=$2; PASS+=(-j "$2"); shift 2 ;;
    -j*) JOBS=${1#-j}; PASS+=("$1"); shift ;;
    --qkd) QKD=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    --check-only) CHECK=2; shift ;;
    *) PASS+=("$1"); shift ;;
  esac
done

PKGS=(pocketsphinx pocketsphinx-en-us asterisk-core-sounds-en sox sptk codec2 python3 python3-numpy python3-scipy)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if (($(id -u) != 0)); then
    echo "run.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "== installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [[ -z $QKD ]]; then
  bash scripts/setup.sh
  echo "== building qkd" >&2
  cmake -S . -B build-eval -DCMAKE_BUILD_TYPE=Release -DQKD_BUILD_BENCH=OFF >/dev/null
  cmake --build build-eval -j "$JOBS" --target qkd qkd_plugin >/dev/null
  QKD=$PWD/build-eval/bin/qkd
fi

if [[ ! -f tools/train/corpus/manifest.tsv ]]; then
  if (($(id -u) != 0)); then
    echo "run.sh: no corpus in tools/train/corpus; run as root to build it" >&2
    exit 1
  fi
  echo "== building the corpus" >&2
  JOBS=$JOBS tools/train/build_corpus.sh
fi

# Debian's Python with its numpy and scipy, whatever else is first on PATH.
if ((CHECK < 2)); then
  OMP_NUM_THREADS=1 /usr/bin/python3 tools/eval/evaluate.py --qkd "$QKD" "${PASS[@]}"
fi
if ((CHECK)); then
  OMP_NUM_THREADS=1 /usr/bin/python3 tools/eval/check_measures.py --qkd "$QKD" -j "$JOBS"
fi
