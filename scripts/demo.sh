#!/usr/bin/env bash
# The main job: builds the tool and the plug-in, encodes the bundled speech
# sample to .qkd and decodes it back to WAV under out/, and prints the sample's
# duration, the bit rate and how many times faster than real time each ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p build
# One line per step; the build's own output goes to a log, shown when it fails.
log=build/demo-build.log
step() {
  local what=$1
  shift
  echo "demo: $what"
  "$@" >>"$log" 2>&1 || {
    tail -30 "$log" >&2
    echo "demo: $what failed (whole log: $log)" >&2
    exit 1
  }
}
: >"$log"
step "configuring build/" cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
step "building qkd and the plug-in" cmake --build build -j "$(nproc)" --target qkd qkd_plugin

sample=samples/ru_0040.wav
mkdir -p out
qkd=build/bin/qkd

now() { date +%s%N; }
echo "demo: encoding $sample to out/ru_0040.qkd and decoding it back"
t0=$(now)
"$qkd" encode -q "$sample" out/ru_0040.qkd
t1=$(now)
"$qkd" decode -q out/ru_0040.qkd out/ru_0040-decoded.wav
t2=$(now)

# The sample's length from its WAV header: bytes of data / (rate * 2 bytes).
seconds=$(od -An -tu4 -j24 -N4 "$sample" | tr -d ' ')
data=$(( $(stat -c %s "$sample") - 44 ))
bytes=$(stat -c %s out/ru_0040.qkd)
awk -v rate="$seconds" -v data="$data" -v bytes="$bytes" -v enc=$((t1 - t0)) -v dec=$((t2 - t1)) 'BEGIN {
  dur = data / (rate * 2)
  printf "sample:    %s (%.2f s of speech, %d Hz)\n", "'"$sample"'", dur, rate
  printf "encoded:   out/ru_0040.qkd, %d bytes = %d frames of 22.5 ms\n", bytes, bytes / 9
  printf "bit rate:  2977.8 bit/s coded (67 bits per frame); %.0f bit/s as stored\n", bytes * 8 / (bytes / 9 * 0.0225)
  printf "decoded:   out/ru_0040-decoded.wav (8000 Hz, 16-bit mono)\n"
  printf "speed:     encode %.0fx, decode %.0fx faster than real time (whole runs, %.3f s and %.3f s)\n",
         dur / (enc / 1e9), dur / (dec / 1e9), enc / 1e9, dec / 1e9
}'
echo "the tool:  $qkd (not installed; e.g. $qkd info out/ru_0040.qkd, or see README.md for installing it)"
echo "listen:    play out/ru_0040-decoded.wav   (play is in Debian's sox; aplay in alsa-utils; or any audio player)"
