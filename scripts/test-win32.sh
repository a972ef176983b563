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
absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(absolute "$QKD_WIN32_BUILD_DIR")
linux_build=$(absolute "${QKD_LINUX_BUILD_DIR:-build}")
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
# installers. The prefix is booted once and its server kept alive (until the
# end, or a minute after the last Windows program if this script is killed),
# so that Wine's background processes start here and not inside a test's
# output pipe.
export WINEPREFIX=$build/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p60 >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1 </dev/null

status=0

echo "test-win32: test programs under Wine"
if ! ctest --test-dir "$build" --output-on-failure -j "$jobs"; then
  echo "test-win32: test programs FAILED" >&2
  status=1
fi

# qkd.exe against the Linux qkd: the same input through both builds, compared
# byte for byte. The first input is the golden PCM (speech-like, known to the tests).
work=$build/roundtrip
rm -rf "$work"
mkdir -p "$work"
golden=tests/data/golden
cp "$golden/glide.raw" "$work/input.raw"
echo "test-win32: qkd.exe against the Linux qkd"

run_linux() { (cd "$work" && "$linux_build/bin/qkd" "$@"); }
run_win() { (cd "$work" && wine "$build/bin/qkd.exe" "$@"); }

run_pair() {  # output file, qkd arguments with @OUT@ for the output file
  local out=$1
  shift
  # The tool goes by the extension: NAME.EXT becomes NAME-linux.EXT and NAME-win.EXT.
  local linux_out=${out%.*}-linux.${out##*.} win_out=${out%.*}-win.${out##*.}
  local args_linux=() args_win=() a
  for a in "$@"; do
    args_linux+=("${a//@OUT@/$linux_out}")
    args_win+=("${a//@OUT@/$win_out}")
  done
  if ! run_linux "${args_linux[@]}" >"$work/$out.linux.log" 2>&1; then
    echo "test-win32: Linux: qkd ${args_linux[*]} failed:" >&2
    cat "$work/$out.linux.log" >&2
    return 1
  fi
  if ! run_win "${args_win[@]}" >"$work/$out.win.log" 2>&1; then
    echo "test-win32: Windows: qkd.exe ${args_win[*]} failed:" >&2
    cat "$work/$out.win.log" >&2
    return 1
  fi
  if ! cmp "$work/$linux_out" "$work/$win_out"; then
    echo "test-win32: $out differs between the Linux and the Windows build" >&2
    return 1
  fi
  echo "  $out: $(stat -c %s "$work/$win_out") bytes, identical"
}

run_pair encoded.qkd encode input.raw @OUT@ || status=1
# The perceptual mode decides by float distances between decoded candidates:
# any difference in the arithmetic would show as another choice.
run_pair encoded-perceptual.qkd encode input.raw @OUT@ --mode perceptual || status=1
run_pair encoded-perceptual4.qkd encode input.raw @OUT@ --mode perceptual --effort 4 || status=1
# Both decoders read the Linux encoding, so a decoder difference shows on its own.
run_pair decoded.raw decode encoded-linux.qkd @OUT@ || status=1
run_pair decoded-slow.raw decode encoded-linux.qkd @OUT@ --warp 1.7 || status=1
run_pair decoded-fast.raw decode encoded-linux.qkd @OUT@ --warp 0.6 || status=1
run_pair decoded-gap.raw decode encoded-linux.qkd @OUT@ --gap 30:12 --gap 100:5 || status=1
# Through the audio file library too: a WAV written, and read back in.
run_pair decoded.wav decode encoded-linux.qkd @OUT@ || status=1
run_pair reencoded.qkd encode decoded-linux.wav @OUT@ || status=1
# Recorded speech, as shipped: raw at 8000 Hz, and a 16 kHz WAV that the tool
# resamples; its decoding resampled for playback.
resampled=
for speech in tests/data/codebook/*.raw samples/*.wav; do
  [ -f "$speech" ] || continue
  name=$(basename "$speech")
  cp "$speech" "$work/$name"
  run_pair "speech-${name%.*}.qkd" encode "$name" @OUT@ || status=1
  run_pair "speech-${name%.*}-perceptual.qkd" encode "$name" @OUT@ --mode perceptual || status=1
  case $name in *.wav) resampled=speech-${name%.*}-linux.qkd ;; esac
done
if [ -n "$resampled" ]; then
  run_pair speech-48k.wav decode "$resampled" @OUT@ --rate 48000 || status=1
fi

# The golden frames decode through qkd.exe to the golden PCM.
for frames in "$golden"/*.qkd; do
  [ -f "$frames" ] || continue
  pcm=${frames%.qkd}.raw
  [ -f "$pcm" ] || continue
  name=$(basename "$frames" .qkd)
  cp "$frames" "$work/golden-$name.qkd"
  if run_win decode "golden-$name.qkd" "golden-$name.raw" >"$work/golden-$name.log" 2>&1 &&
    cmp "$pcm" "$work/golden-$name.raw"; then
    echo "  golden $name: decodes to the golden PCM"
  else
    echo "test-win32: qkd.exe does not decode $frames to $pcm:" >&2
    cat "$work/golden-$name.log" >&2
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "test-win32: FAILED" >&2
  exit $status
fi
echo "test-win32: all passed"
