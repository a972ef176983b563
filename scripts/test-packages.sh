#!/usr/bin/env bash
# Builds the Debian packages from the tree with Debian's own tooling
# (dpkg-buildpackage over debian/), checks them with lintian, installs them with
# apt into a fresh minimal Debian root made from the machine's own package
# archives, runs them there, then purges them and checks that nothing of them is
# left. As root (it installs the packaging tools and makes a root with mmdebstrap).
#
#   bash scripts/test-packages.sh [SCRATCH]     (default: build-packages, git-ignored)
#
# SCRATCH keeps the packages, build.log, lintian.log and root.log; the root itself
# is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(realpath -m "${1:-build-packages}")
jobs=$(nproc)
say() { echo "test-packages: $*"; }
fail() { echo "test-packages: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs packages and makes a Debian root"

# The packages carry the project's version.
version=$(sed -n 's/^project(qkd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version 2>/dev/null || true)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ "${deb_version%%-*}" = "$version" ] ||
  fail "debian/changelog says ${deb_version:-nothing}, the project is $version: add a changelog entry (dch -v $version)"

rm -rf "$scratch"
mkdir -p "$scratch"
src=$scratch/qkd-$version
bash scripts/copy-tree.sh "$src"

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@"; }
say "installing the packaging tools and the build dependencies"
tools=(dpkg-dev debhelper dh-python fakeroot lintian mmdebstrap)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  apt_get update -qq
  [ ${#missing[@]} -eq 0 ] || apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  apt_get build-dep -y -qq "$src" >/dev/null
fi

say "building the packages (log: $scratch/build.log)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$scratch/build.log" 2>&1 ||
  { tail -40 "$scratch/build.log" >&2; fail "dpkg-buildpackage failed (whole log: $scratch/build.log)"; }
debs=("$scratch"/*_"$version"_*.deb)
packages=(qkd libqkd1 libqkd-dev python3-qkd gstreamer1.0-qkd libkesta32-1)
for p in "${packages[@]}"; do
  [ -e "$scratch/${p}_${version}_$(dpkg --print-architecture).deb" ] || fail "no package $p was built"
done
for deb in "${debs[@]}"; do
  echo "  $(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '/$') files"
done

say "lintian (log: $scratch/lintian.log)"
lintian --fail-on error,warning --info "$scratch"/*.changes >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian found errors or warnings"; }
cat "$scratch/lintian.log"

# The machine's own archives, binary entries only, for the new root's apt.
sources=$scratch/sources
{
  [ -f /etc/apt/sources.list ] && grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list || true
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -E '^[[:space:]]*deb[[:space:]]' "$f" || true
  done
} >"$sources.list"
: >"$sources.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas whose Types include "deb"; Enabled: no ones left out.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/' "$f" >>"$sources.sources"
done
mirrors=()
[ -s "$sources.list" ] && mirrors+=("$sources.list")
[ -s "$sources.sources" ] && mirrors+=("$sources.sources")
[ ${#mirrors[@]} -gt 0 ] || fail "the machine's apt sources name no binary archive"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# The checks, run inside the new root; the tools they use are there before the
# first file list is taken, so the lists compare the packages alone.
check=$scratch/check
mkdir -p "$check/debs"
cp "${debs[@]}" "$check/debs/"
cp tests/data/golden/glide-input.raw tests/data/golden/glide.qkd tests/data/golden/glide.raw \
  samples/ru_0040.wav examples/warp_roundtrip.c "$check/"
cat >"$check/run.sh" <<'CHECK'
set -euxo pipefail
cd /tmp/qkd-check
export HOME=/tmp/qkd-check/home GST_REGISTRY=/tmp/qkd-check/gst-registry.bin
mkdir -p "$HOME"
files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/cache \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | sort
}
files >before.txt
apt-get install -y --no-install-recommends ./debs/*.deb
# The tool, bit for bit against the golden vectors, and on the sample.
# (One command a line: set -e does not stop at the left side of an &&.)
qkd encode -q --no-flush glide-input.raw tool.qkd
cmp tool.qkd glide.qkd
qkd decode -q glide.qkd tool.raw
cmp tool.raw glide.raw
qkd encode -q ru_0040.wav ru.qkd
qkd decode -q ru.qkd ru.wav
qkd info ru.qkd
test -s ru.wav
test -e /usr/share/man/man1/qkd.1.gz
# The module: the tool's frames and samples.
python3 - <<'PY'
import numpy as np, qkd
pcm = np.fromfile("glide-input.raw", dtype="<i2")
assert qkd.encode(pcm, flush=False) == open("glide.qkd", "rb").read()
assert qkd.decode(open("glide.qkd", "rb").read()).tobytes() == open("glide.raw", "rb").read()
print("python3: import qkd", qkd.version(), "round trip ok")
PY
# GStreamer finds the elements, and decodes as the tool does.
gst-inspect-1.0 qkddec
gst-launch-1.0 -q filesrc location=glide.qkd ! qkdparse ! qkddec ! filesink location=gst.raw
cmp gst.raw glide.raw
# A C program against pkg-config's libqkd, shared and static.
cc -o roundtrip warp_roundtrip.c $(pkg-config --cflags --libs libqkd) -lm
./roundtrip
cc -static -o roundtrip_static warp_roundtrip.c $(pkg-config --cflags --static --libs libqkd)
./roundtrip_static glide-input.raw warped.raw 1.5
# Removal leaves nothing behind.
apt-get purge -y --autoremove qkd libqkd1 libqkd-dev python3-qkd gstreamer1.0-qkd libkesta32-1
if dpkg -l | grep -E '^.i +(qkd|libqkd|python3-qkd|gstreamer1.0-qkd|libkesta32)'; then exit 1; fi
files >after.txt
diff before.txt after.txt
echo "qkd-check: all passed"
CHECK

say "a fresh $suite root (minbase) from the machine's archives, the packages installed there and checked (log: $scratch/root.log)"
root=$scratch/root
# The checks' own tools go in first; the packages' dependencies come with them from apt.
if ! mmdebstrap --variant=minbase --mode=root \
  --include=python3-numpy,gstreamer1.0-tools,gcc,libc6-dev,pkg-config,libstdc++-12-dev \
  --customize-hook="copy-in $check /tmp" --customize-hook="mv \"\$1/tmp/check\" \"\$1/tmp/qkd-check\"" \
  --customize-hook='chroot "$1" bash /tmp/qkd-check/run.sh' \
  "$suite" "$root" "${mirrors[@]}" >"$scratch/root.log" 2>&1; then
  tail -40 "$scratch/root.log" >&2
  rm -rf "$root"
  fail "the check in the fresh root failed (whole log: $scratch/root.log)"
fi
rm -rf "$root"
grep -E '^(python3:|qkd-check:)' "$scratch/root.log"
say "all passed"
