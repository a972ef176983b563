#!/usr/bin/env bash
# Builds the 32-bit Windows tree, runs its test programs under Wine and checks
# that qkd.exe encodes and decodes to the same bytes as the Linux build.
# Any failure ends the script with a non-zero status.
#
#   scripts/test-win32.sh
#   QKD_WIN32_BUILD_DIR=dir QKD_LINUX_BUILD_DIR=dir scripts/test-win32.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export QKD_WIN32_BUILD_DIR=${QKD_WIN32_BUILD_DIR:-build-win32}
build=$root/$QKD_WIN32_BUILD_DIR
linux_build=$root/${QKD_LINUX_BUILD_DIR:-build}
jobs=$(nproc)

bash scripts/build-win32.sh

# Linux tree to compare with: the main build when it has the tool, else build it.
if [ ! -x "$linux_build/bin/qkd" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target qkd qkd_plugin >/dev/null || {
  echo "test-win32: the Linux build of qkd failed" >&2
  exit 1
}

# A fresh prefix, no display, no log noise, no desktop integration or add-on
# installers. The prefix is booted once and its server kept alive, so that
# Wine's background processes start here and not inside a test's output pipe.
export WINEPREFIX=$build/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1

status=0

echo "test-win32: test programs under Wine"
if ! ctest --test-dir "$build" --output-on-failure -j "$jobs"; then
  echo "test-win32: test programs FAILED" >&2
  status=1
fi

# Round trip on the golden input (or on a generated signal when there is
# none; it has no NUL bytes, which not every awk prints): the same input
# through both builds, byte for byte.
work=$build/roundtrip
rm -rf "$work"
mkdir -p "$work"
input=$(ls tests/data/golden/*.raw 2>/dev/null | head -1 || true)
if [ -n "$input" ]; then
  cp "$input" "$work/input.raw"
else
  LC_ALL=C awk 'BEGIN { srand(1); for (i = 0; i < 8000 * 4; i++) {
         v = int((rand() - 0.5) * 20000 * sin(i / 300.0)); if (v < 0) v += 65536;
         lo = v % 256; hi = int(v / 256); if (lo == 0) lo = 1; if (hi == 0) hi = 1
         printf "%c%c", lo, hi } }' >"$work/input.raw"
fi
echo "test-win32: qkd.exe round trip on $(basename "${input:-generated input}")"

run_pair() {  # output file, qkd arguments with @OUT@ for the output file
  local out=$1
  shift
  local args_linux=() args_win=() a
  for a in "$@"; do
    args_linux+=("${a//@OUT@/$out.linux}")
    args_win+=("${a//@OUT@/$out.win}")
  done
  if ! (cd "$work" && "$linux_build/bin/qkd" "${args_linux[@]}" >"$out.linux.log" 2>&1); then
    echo "test-win32: Linux: qkd ${args_linux[*]} failed:" >&2
    cat "$work/$out.linux.log" >&2
    return 1
  fi
  if ! (cd "$work" && wine "$build/bin/qkd.exe" "${args_win[@]}" >"$out.win.log" 2>&1); then
    echo "test-win32: Windows: qkd.exe ${args_win[*]} failed:" >&2
    cat "$work/$out.win.log" >&2
    return 1
  fi
  if ! cmp "$work/$out.linux" "$work/$out.win"; then
    echo "test-win32: $out differs between the Linux and the Windows build" >&2
    return 1
  fi
  echo "  $out: $(stat -c %s "$work/$out.win") bytes, identical"
}

run_pair encoded.qkd encode input.raw @OUT@ || status=1
# Both decoders read the Linux encoding, so a decode difference shows on its own.
run_pair decoded.raw decode encoded.qkd.linux @OUT@ || status=1
run_pair decoded-slow.raw decode encoded.qkd.linux @OUT@ --warp 1.7 || status=1
run_pair decoded-fast.raw decode encoded.qkd.linux @OUT@ --warp 0.6 || status=1

if [ $status -ne 0 ]; then
  echo "test-win32: FAILED" >&2
  exit $status
fi
echo "test-win32: all passed"
