#!/usr/bin/env bash
# Runs the install recipes of README.md and the manual as a new user would
# on a fresh Debian 12 machine: in a copy of the tree, with a HOME of its own,
# Debian's default PATH and nothing else of this shell's environment. Every
# indented block after a "run as written by scripts/test-recipes.sh" mark runs
# as it stands, the blocks of one page in one shell and in order, followed by
# checks of what they should have left behind.
#
#   bash scripts/test-recipes.sh [SCRATCH]     (default: build-recipes, git-ignored)
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(realpath -m "${1:-build-recipes}")
tree=$scratch/tree
home=$scratch/home
rm -rf "$scratch"
mkdir -p "$tree" "$home"

bash scripts/copy-tree.sh "$tree"

# The marked blocks of a page, their four-space indent removed.
recipes() {
  awk '/<!-- run as written by scripts\/test-recipes.sh -->/ { want = 1; next }
       want && /^    / { sub(/^    /, ""); print; inside = 1; next }
       want && inside && !/^$/ { want = inside = 0 }' "$1"
}

run_page() {
  local page=$1 checks=$2
  local script=$scratch/$(basename "$page" .md).sh
  { recipes "$page"; echo "# ---- the checks of scripts/test-recipes.sh"; printf '%s\n' "$checks"; } >"$script"
  if ! grep -q . <(recipes "$page"); then
    echo "test-recipes: $page has no marked recipe" >&2
    exit 1
  fi
  echo "test-recipes: ---- $page ($script)"
  (cd "$tree" && env -i HOME="$home" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 ${OMP_NUM_THREADS:+OMP_NUM_THREADS=$OMP_NUM_THREADS} bash -euxo pipefail "$script")
}

# The home install: the tool from ~/.local/bin, a C program against the
# installed libqkd, the module from the user's site folder.
run_page README.md '
[ "$(command -v qkd)" = "$HOME/.local/bin/qkd" ]
ldd ./warp_roundtrip | grep "$HOME/.local/lib/libqkd.so.1 "  # not -q: ldd would die of SIGPIPE under pipefail
cd / && python3 -c "import os, qkd; assert qkd.__file__.startswith(os.path.expanduser(\"~/.local/lib/python3\")), qkd.__file__"
'

# The API page's install; the GStreamer page's, whose elements come from ~/.local.
run_page docs/c-api.md ''
run_page docs/gstreamer.md '
gst-inspect-1.0 qkddec | grep "$HOME/.local/lib/gstreamer-1.0/libgstqkd.so"
'

# pip in a virtual environment gives the module the build makes, bit for bit.
run_page docs/python.md '
cat >"$HOME/roundtrip.py" <<"PY"
import sys, numpy as np, qkd
pcm = np.fromfile(sys.argv[1], dtype="<i2")
sys.stdout.buffer.write(qkd.encode(pcm) + qkd.decode(qkd.encode(pcm)).tobytes())
PY
(cd / && venv=$OLDPWD/venv; "$venv/bin/python" -c "import sys, qkd; assert qkd.__file__.startswith(sys.prefix), qkd.__file__")
venv/bin/python "$HOME/roundtrip.py" tests/data/golden/glide.raw >"$HOME/pip.out"
PYTHONPATH=build/python python3 "$HOME/roundtrip.py" tests/data/golden/glide.raw >"$HOME/build.out"
cmp "$HOME/pip.out" "$HOME/build.out"
'
echo "test-recipes: every recipe ran as written"
