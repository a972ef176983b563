#!/usr/bin/env bash
# The GStreamer plug-in as users run it, through gst-launch-1.0 and gst-inspect-1.0,
# against the qkd tool byte for byte. Every pipeline runs under a timeout, so that a
# hang fails instead of blocking.
#   launch_end_to_end.sh QKD PLUGIN_DIR SPEECH.wav SCRATCH_DIR
set -euo pipefail
qkd=$1
export GST_PLUGIN_PATH=$2
speech=$3
dir=$4
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"

fail() { echo "FAIL: $*" >&2; exit 1; }
# In a sanitizer build QKD_GST_PRELOAD names the sanitizer runtime, which the
# uninstrumented GStreamer programs need first to load the instrumented plug-in.
gst() {
  if [ -n "${QKD_GST_PRELOAD:-}" ]; then
    LD_PRELOAD=$QKD_GST_PRELOAD ASAN_OPTIONS=detect_leaks=0 timeout 60 "$@"
  else
    timeout 60 "$@"
  fi
}
launch() { gst gst-launch-1.0 -q "$@" || fail "gst-launch-1.0 $* (status $?)"; }
same() { cmp "$1" "$2" || fail "$3: $1 and $2 differ"; }
# The samples of a WAV file: what follows its data chunk's header.
samples() {
  local at n
  at=$(grep -obUa data "$1" | head -1 | cut -d: -f1)
  n=$(od -An -tu4 -j $((at + 4)) -N4 "$1" | tr -d ' ')
  tail -c +$((at + 9)) "$1" | head -c "$n"
}

# Only GStreamer's entry point leaves the plug-in.
exports=$(nm -D --defined-only "$GST_PLUGIN_PATH/libgstqkd.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "gst_plugin_qkd_get_desc gst_plugin_qkd_register " ] || fail "the plug-in exports: $exports"
inspect=$(gst gst-inspect-1.0 qkddec) || fail "gst-inspect-1.0 qkddec"
for says in "QKD speech decoder" "Codec/Decoder/Audio" "warp" "enhance" "audio/x-qkd" "S16LE"; do
  grep -q "$says" <<<"$inspect" || fail "gst-inspect-1.0 qkddec does not say $says"
done

"$qkd" encode -q "$speech" speech.qkd
"$qkd" decode -q speech.qkd tool.wav

# Decoding: raw and WAV, at warp 1 and others.
launch filesrc location=speech.qkd ! qkdparse ! qkddec ! wavenc ! filesink location=gst.wav
samples tool.wav >tool.pcm
samples gst.wav >gst.pcm
same tool.pcm gst.pcm "decoding to WAV"
for warp in 2 0.5 1.37; do
  "$qkd" decode -q --warp "$warp" speech.qkd "tool-$warp.raw"
  launch filesrc location=speech.qkd ! qkdparse ! qkddec warp="$warp" ! filesink location="gst-$warp.raw"
  same "tool-$warp.raw" "gst-$warp.raw" "decoding at warp $warp"
done
# Warp stretches the time by its factor (here within a frame of 180 samples per 22.5 ms).
one=$(stat -c %s tool.pcm)
two=$(stat -c %s gst-2.raw)
[ $((two - 2 * one)) -le 360 ] && [ $((2 * one - two)) -le 360 ] || fail "warp 2 gives $two bytes for $one"

# Encoding: a test tone, resampled, coded by qkdenc and by the tool from the same samples.
launch audiotestsrc num-buffers=40 samplesperbuffer=1000 wave=sine freq=330 \
  ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! audioresample ! audio/x-raw,rate=8000 ! tee name=t \
  t. ! queue ! qkdenc ! filesink location=gst.qkd \
  t. ! queue ! filesink location=tone.raw
"$qkd" encode -q tone.raw tool.qkd
same tool.qkd gst.qkd "encoding"
launch filesrc location=tone.raw ! rawaudioparse format=pcm pcm-format=s16le sample-rate=8000 num-channels=1 \
  ! qkdenc flush=false ! filesink location=gst-no-flush.qkd
"$qkd" encode -q --no-flush tone.raw tool-no-flush.qkd
same tool-no-flush.qkd gst-no-flush.qkd "encoding without the closing silence"
launch filesrc location=tone.raw ! rawaudioparse format=pcm pcm-format=s16le sample-rate=8000 num-channels=1 \
  ! qkdenc mode=perceptual ! filesink location=gst-perceptual.qkd
"$qkd" encode -q --mode perceptual tone.raw tool-perceptual.qkd
same tool-perceptual.qkd gst-perceptual.qkd "encoding in the perceptual mode"

# Damaged input: a cut last frame and noise end with EOS and the tool's samples.
head -c $(($(stat -c %s speech.qkd) - 4)) speech.qkd >cut.qkd
# (kept in the scratch folder when a run fails)
head -c 20003 /dev/urandom >noise.qkd
for f in cut noise; do
  "$qkd" decode -q "$f.qkd" "tool-$f.raw" 2>/dev/null
  launch filesrc location="$f.qkd" ! qkdparse ! qkddec ! filesink location="gst-$f.raw"
  same "tool-$f.raw" "gst-$f.raw" "decoding $f.qkd"
done

# Found and played by the automatic elements, to the end.
launch playbin uri="file://$dir/speech.qkd" audio-sink=fakesink video-sink=fakesink
launch uridecodebin uri="file://$dir/speech.qkd" ! audio/x-raw,format=S16LE,rate=8000,channels=1 \
  ! filesink location=auto.raw
same tool.pcm auto.raw "decoding with uridecodebin"
echo "GStreamer end to end: all pipelines passed"
