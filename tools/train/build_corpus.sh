#!/bin/bash
# Builds the amplitude-codebook training corpus from Debian packages.
#
#   tools/train/build_corpus.sh [OUTDIR]          (default: tools/train/corpus, git-ignored)
#
# Run as root on Debian 12: installs the synthesizers it needs, fetches the
# speech data packages with `apt-get download`, unpacks them with
# `dpkg-deb -x` (nothing of them is installed) and writes 8000 Hz 16-bit
# signed little-endian mono raw files under OUTDIR/audio/ plus OUTDIR/manifest.tsv:
#   file  package  version  speaker  level_dbfs  duration_s  licence  split  origin
# Every step is deterministic (sorted inputs, sox -R, no dither, fixed rules),
# so the same package versions give the same bytes; the manifest records the
# versions used. The corpus is never committed.
#
# Processing of every file: mix to mono, 6 dB of headroom before the rate
# conversion (near-full-scale files clip in the resampler otherwise),
# high-quality conversion to 8000 Hz, DC removal (20 Hz high-pass), leading
# and trailing silence trimmed to 0.1 s margins, peak level -3, -12 or
# -24 dBFS rotated file by file within each source. Files with no signal,
# and byte-identical duplicates within a source, are skipped.
#
# Held-out part of every source, never used for training:
#   - single-speaker sources (festvox-ru, each asterisk voice) and sources with
#     fewer than four voices (gcin-voice: 2, festival: 3): every 10th item of
#     each speaker in sorted order (index % 10 == 9);
#   - klettres-data, ktuberling-data (one voice per language folder): every
#     5th language folder in sorted order (index % 5 == 4);
#   - flite: the voice rms; espeak-ng: the voice en+f4.
set -euo pipefail
export LC_ALL=C LANG=C
umask 022

OUT=${1:-$(dirname "$0")/corpus}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$OUT/.work
rm -rf "$OUT/audio" "$WORK/jobs" "$WORK/rows" "$WORK/tmp" "$WORK/synth"
mkdir -p "$WORK/debs" "$WORK/x" "$WORK/jobs" "$WORK/rows" "$WORK/tmp" "$WORK/synth" "$OUT/audio"

DATA_PKGS=(festvox-ru asterisk-core-sounds-en-wav asterisk-core-sounds-es-wav
  asterisk-core-sounds-fr-wav asterisk-core-sounds-it-wav asterisk-core-sounds-ru-wav
  asterisk-prompt-it-menardi-wav klettres-data ktuberling-data gcin-voice)
# The synthesizers and converters, and (for train.sh on a fresh machine) the build tools.
TOOL_PKGS=(sox opus-tools festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  flite espeak-ng cmake make g++)
LEVELS=(-3 -12 -24)

if [[ $(id -u) -ne 0 ]]; then
  echo "build_corpus.sh: run as root (it installs packages)" >&2
  exit 1
fi

echo "== installing tools" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${TOOL_PKGS[@]}" >/dev/null

echo "== fetching data packages" >&2
chown _apt "$WORK/debs" 2>/dev/null || true
(cd "$WORK/debs" && rm -f ./*.deb && apt-get download -qq "${DATA_PKGS[@]}")
declare -A VERSION
for p in "${DATA_PKGS[@]}"; do
  deb=$(ls "$WORK/debs/${p}_"*.deb)
  VERSION[$p]=$(dpkg-deb -f "$deb" Version)
  rm -rf "${WORK:?}/x/$p"
  dpkg-deb -x "$deb" "$WORK/x/$p"
done
for p in sox opus-tools festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts flite espeak-ng; do
  VERSION[$p]=$(dpkg-query -W -f '${Version}' "$p")
done

# The licence a DEP-5 copyright file gives for the first stanza whose Files
# line is exactly the pattern; else its first non-empty License field; else,
# for free-form files, the licence their permission text states.
licence_of() {  # copyright-file [files-pattern]
  local f=$1 want=${2:-*} lic
  lic=$(awk -v want="$want" '
    /^Files:/ { v = $0; sub(/^Files:[ \t]*/, "", v); inside = (v == want); next }
    /^$/ { inside = 0 }
    inside && /^License:/ { v = $0; sub(/^License:[ \t]*/, "", v); if (v != "") { print v; exit } }' "$f")
  [[ -z $lic ]] && lic=$(awk '/^License:[ \t]*[^ \t]/ { sub(/^License:[ \t]*/, ""); print; exit }' "$f")
  if [[ -z $lic ]]; then
    if grep -q 'Permission is hereby granted, free of charge' "$f"; then
      lic="BSD-like (free use and redistribution, notice kept)"
    elif grep -q 'either version 3 of the License' "$f"; then
      lic=GPL-3+
    else
      lic="see copyright file"
    fi
  fi
  echo "$lic"
}
copyright_of() { echo "$WORK/x/$1/usr/share/doc/$1/copyright"; }

# One job line per input file: src out package version speaker level licence split origin.
JOBLIST=$WORK/jobs/all.tsv
: >"$JOBLIST"
add_job() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$JOBLIST"; }

# Adds the files of one speaker (sorted, duplicates within the source dropped).
# split_rule: "every10" or "train" or "holdout".
declare -A SEEN
add_speaker() {  # source package speaker licence split_rule file...
  local source=$1 pkg=$2 speaker=$3 lic=$4 rule=$5
  shift 5
  local i=0 f sum split level name
  for f in "$@"; do
    sum=$(md5sum <"$f" | cut -c1-32)
    [[ -n ${SEEN[$source:$sum]:-} ]] && continue
    SEEN[$source:$sum]=1
    case $rule in
      every10) if ((i % 10 == 9)); then split=holdout; else split=train; fi ;;
      *) split=$rule ;;
    esac
    local n=${COUNT[$source]:-0}
    level=${LEVELS[$((n % 3))]}
    COUNT[$source]=$((n + 1))
    name=$(printf '%s/%s/%05d.raw' "$source" "$speaker" "$i")
    add_job "$f" "$name" "$pkg" "${VERSION[$pkg]}" "$speaker" "$level" "$lic" "$split" "${f#"$WORK"/}"
    i=$((i + 1))
  done
}
declare -A COUNT
sorted_files() {  # dir find-args...
  local dir=$1
  shift
  find "$dir" -type f "$@" -print0 | sort -z | tr '\0' '\n'
}

echo "== listing natural speech" >&2
# festvox-ru: the recordings the voice was built from.
p=festvox-ru
mapfile -t files < <(sorted_files "$WORK/x/$p/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav" -name '*.wav')
add_speaker festvox-ru $p msu_ru_nsh "$(licence_of "$(copyright_of $p)" '*')" every10 "${files[@]}"

# Telephone prompts, one professional speaker per package; the silence prompts are skipped.
for p in asterisk-core-sounds-en-wav asterisk-core-sounds-es-wav asterisk-core-sounds-fr-wav \
  asterisk-core-sounds-it-wav asterisk-core-sounds-ru-wav asterisk-prompt-it-menardi-wav; do
  for dir in "$WORK/x/$p/usr/share/asterisk/sounds"/*/; do
    voice=$(basename "$dir")
    lang=${voice%%_*}
    lic=$(licence_of "$(copyright_of $p)" "$lang-*")
    mapfile -t files < <(sorted_files "$dir" -name '*.wav' -not -path '*/silence/*')
    add_speaker "${p%-wav}" $p "$voice" "$lic" every10 "${files[@]}"
  done
done

# Language folders of one voice each; every 5th folder held out.
add_language_folders() {  # source package root
  local source=$1 pkg=$2 root=$3 k=0 dir lang rule lic
  lic=$(licence_of "$(copyright_of "$pkg")" '*')
  for dir in "$root"/*/; do
    lang=$(basename "$dir")
    mapfile -t files < <(sorted_files "$dir" \( -name '*.ogg' -o -name '*.wav' -o -name '*.opus' \))
    ((${#files[@]} == 0)) && continue
    if ((k % 5 == 4)); then rule=holdout; else rule=train; fi
    add_speaker "$source" "$pkg" "$lang" "$lic" "$rule" "${files[@]}"
    k=$((k + 1))
  done
}
add_language_folders klettres klettres-data "$WORK/x/klettres-data/usr/share/klettres"
add_language_folders ktuberling ktuberling-data "$WORK/x/ktuberling-data/usr/share/ktuberling/sounds"

# gcin-voice: one folder per syllable, 3.ogg and 5.ogg by two voices under two licences.
p=gcin-voice
for v in 3 5; do
  mapfile -t files < <(sorted_files "$WORK/x/$p/usr/share/gcin-voice/ogg" -name "$v.ogg")
  add_speaker gcin $p "voice$v" "$(licence_of "$(copyright_of $p)" "*/$v.ogg")" every10 "${files[@]}"
done

echo "== synthesizing" >&2
# Sentences: hand-written ones, then a small grammar enumerated in a fixed
# order (mixed-radix walk with coprime strides) for varied lengths and prosody.
SENT=$WORK/synth/sentences.txt
cat >"$SENT" <<'EOF'
The quick brown fox jumps over the lazy dog.
Please call me back as soon as you get this message.
Your call is important to us; please stay on the line.
How much wood would a woodchuck chuck if a woodchuck could chuck wood?
She sells sea shells by the sea shore.
It was a bright cold day in April, and the clocks were striking thirteen.
We will meet at the station at half past seven tomorrow morning.
Could you tell me the way to the nearest post office?
The weather forecast says it will rain all weekend.
I have never seen such a beautiful sunset in my whole life.
Turn left at the second traffic light and keep going straight.
Thank you for calling. All of our operators are busy right now.
The meeting has been moved to Thursday afternoon.
Why did the train stop in the middle of nowhere?
My grandmother used to bake bread every Sunday.
Four hundred and twenty seven people attended the concert.
Do you want tea or coffee with your breakfast?
The children played in the garden until it got dark.
Please enter your account number followed by the pound key.
He opened the window and a cold wind blew into the room.
A large red balloon floated slowly over the rooftops.
If you need help, press zero to speak to an operator.
The library closes at nine o'clock on weekdays.
Is this the right bus for the airport?
They walked along the river, talking quietly about the past.
Oh no! I left my keys in the car again.
The price of the ticket includes lunch and a guided tour.
Listen carefully, because our menu options have changed.
Every morning she runs five kilometres before work.
What a wonderful surprise to see you here!
The old man sat by the fire and told stories of the sea.
Remember to switch off the lights when you leave.
We regret to inform you that your flight has been cancelled.
Seventeen, eighteen, nineteen, twenty.
January, February, March, April, May, June.
Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday.
Can you hear me now? The line seems to be very noisy.
Nobody knew where the strange music was coming from.
The doctor will see you in about fifteen minutes.
He whispered the answer so that nobody else could hear.
Put the book on the table and sit down, please.
The results of the election will be announced tonight.
A thousand thanks for your kind and generous help.
She asked, "Are you really sure about this?"
The engine roared, and the plane lifted into the grey sky.
Bring your passport, your ticket and a warm jacket.
Yes. No. Maybe. I really don't know.
Without a doubt, this is the best soup in town.
The museum is open from ten in the morning until six in the evening.
Zebras, giraffes and elephants live on the wide plains.
Voice messages are deleted automatically after thirty days.
Heavy snow has closed the mountain roads since Friday.
I would like to order a large pizza with mushrooms and olives.
Please speak clearly after the tone.
The cat jumped onto the windowsill and watched the birds.
Where were you when the lights went out?
Our office is closed for the holidays and will reopen on Monday.
Good morning, ladies and gentlemen, and welcome aboard.
The river flooded the valley after a week of rain.
Could you repeat that a little more slowly, please?
EOF
subjects=("The teacher" "My neighbour" "A young girl" "The old fisherman" "Our manager" "The pilot"
  "Every student" "His brother" "The tired driver" "A small dog" "The new doctor" "Her mother" "The
  farmer" "Nobody")
verbs=("found" "painted" "carried" "sold" "opened" "forgot" "described" "repaired" "watched" "lost"
  "bought" "returned")
objects=("a green umbrella" "the heavy suitcase" "seven yellow apples" "an old wooden chair"
  "the broken radio" "a letter from Paris" "the last train ticket" "a bowl of hot soup"
  "the key to the garage" "three blue bicycles" "a map of the city")
places=("in the kitchen" "at the market" "near the bridge" "behind the school" "on the top floor"
  "by the lake" "under the stairs" "in a hurry" "after midnight" "before lunch" "during the storm"
  "at the edge of the forest" "" "")
tails=("." "." "." "!" "?" ", and then went home." ", but nobody noticed." ", as usual." ", and smiled."
  " because it was raining." ", which surprised everyone.")
for ((i = 0; i < 340; i++)); do
  s=${subjects[$((i * 5 % ${#subjects[@]}))]}
  v=${verbs[$((i * 7 % ${#verbs[@]}))]}
  o=${objects[$((i * 3 % ${#objects[@]}))]}
  w=${places[$(((i * 11 + i / 14) % ${#places[@]}))]}
  t=${tails[$(((i * 13 + i / 11) % ${#tails[@]}))]}
  line="$s $v $o${w:+ $w}"
  if [[ $t == "?" ]]; then line="Why has ${s,} $v $o${w:+ $w}"; fi
  echo "$line$t" | tr -s ' ' >>"$SENT"
done
mapfile -t SENTENCES <"$SENT"
NS=${#SENTENCES[@]}
for ((i = 0; i < NS; i++)); do printf '%s\n' "${SENTENCES[$i]}" >"$WORK/synth/s$(printf %04d "$i").txt"; done

# Synthesis jobs: engine voice index out-wav stretch.
SYNJOBS=$WORK/synth/jobs.txt
: >"$SYNJOBS"
STRETCH=(1.0 0.9 1.15)
for v in kal_diphone ked_diphone cmu_us_slt_arctic_hts; do
  for ((i = 0; i < NS; i++)); do
    echo "festival $v $i $WORK/synth/festival-$v-$(printf %04d "$i").wav ${STRETCH[$((i % 3))]}" >>"$SYNJOBS"
  done
done
for v in kal kal16 awb rms slt; do
  for ((i = 0; i < NS; i++)); do
    echo "flite $v $i $WORK/synth/flite-$v-$(printf %04d "$i").wav ${STRETCH[$(((i + 1) % 3))]}" >>"$SYNJOBS"
  done
done
ESPEAK=(en-us en-gb+f2 en-us+m3 en+f4)
for ((i = 0; i < NS; i++)); do
  ((i % 3 == 0)) || continue # a small share: every third sentence, voices in turn
  v=${ESPEAK[$((i / 3 % 4))]}
  echo "espeak $v $i $WORK/synth/espeak-$v-$(printf %04d "$i").wav 1.0" >>"$SYNJOBS"
done

synth_one() {
  local engine=$1 voice=$2 i=$3 out=$4 stretch=$5 txt
  txt=$SYNTH_DIR/s$(printf %04d "$i").txt
  case $engine in
    festival)
      text2wave -eval "(voice_$voice)" -eval "(Parameter.set 'Duration_Stretch $stretch)" \
        -o "$out" "$txt" >/dev/null 2>&1 ;;
    flite) flite -voice "$voice" --setf duration_stretch="$stretch" -f "$txt" -o "$out" >/dev/null 2>&1 ;;
    espeak) espeak-ng -v "$voice" -s 165 -f "$txt" -w "$out" >/dev/null 2>&1 ;;
  esac
}
export -f synth_one
export SYNTH_DIR=$WORK/synth
xargs -a "$SYNJOBS" -d '\n' -P "$JOBS" -n 1 bash -c 'synth_one $1' _

for v in kal_diphone ked_diphone cmu_us_slt_arctic_hts; do
  case $v in kal_*) p=festvox-kallpc16k ;; ked_*) p=festvox-kdlpc16k ;; *) p=festvox-us-slt-hts ;; esac
  mapfile -t files < <(sorted_files "$WORK/synth" -name "festival-$v-*.wav")
  add_speaker festival "$p" "$v" "$(licence_of /usr/share/doc/$p/copyright '*')" every10 "${files[@]}"
done
for v in kal kal16 awb rms slt; do
  if [[ $v == rms ]]; then rule=holdout; else rule=train; fi
  mapfile -t files < <(sorted_files "$WORK/synth" -name "flite-$v-*.wav")
  add_speaker flite flite "$v" "$(licence_of /usr/share/doc/flite/copyright '*')" $rule "${files[@]}"
done
for v in "${ESPEAK[@]}"; do
  if [[ $v == en+f4 ]]; then rule=holdout; else rule=train; fi
  mapfile -t files < <(sorted_files "$WORK/synth" -name "espeak-$v-*.wav")
  add_speaker espeak-ng espeak-ng "$v" "$(licence_of /usr/share/doc/espeak-ng/copyright '*')" $rule "${files[@]}"
done

echo "== converting $(wc -l <"$JOBLIST") files" >&2
process_one() {
  local src out pkg ver spk level lic split origin
  IFS=$'\t' read -r src out pkg ver spk level lic split origin <<<"$1"
  local tmp=$TMP_DIR/$(echo "$out" | tr '/' '_')
  local in=$src
  if [[ $src == *.opus ]]; then
    opusdec --quiet --rate 48000 "$src" "$tmp.in.wav" >/dev/null 2>&1 || { echo "skip $src: undecodable" >&2; return 0; }
    in=$tmp.in.wav
  fi
  local peak
  peak=$(sox "$in" -n stat 2>&1 | awk '/^Maximum amplitude/ {print $3}')
  if [[ -z $peak ]] || awk -v p="$peak" 'BEGIN { exit !(p < 0.003) }'; then
    rm -f "$tmp".*
    return 0
  fi
  # Headroom, rate, DC, then level-independent trimming on a float intermediate.
  sox -R -D -V1 "$in" -t raw -e floating-point -b 32 -c 1 -r 8000 "$tmp.f32" \
    remix - gain -6 rate -v 8000 highpass -1 20 norm -1
  sox -R -D -V1 -t raw -e floating-point -b 32 -c 1 -r 8000 "$tmp.f32" \
    -t raw -e floating-point -b 32 -c 1 -r 8000 "$tmp.trim.f32" \
    silence 1 0.02 -40d reverse silence 1 0.02 -40d reverse
  local bytes
  bytes=$(stat -c %s "$tmp.trim.f32")
  if ((bytes < 4 * 800)); then  # under 0.1 s of signal
    rm -f "$tmp".*
    return 0
  fi
  mkdir -p "$OUT_DIR/audio/$(dirname "$out")"
  sox -R -D -V1 -t raw -e floating-point -b 32 -c 1 -r 8000 "$tmp.trim.f32" \
    -t raw -e signed -b 16 -c 1 -r 8000 -L "$OUT_DIR/audio/$out" pad 0.1 0.1 norm "$level"
  rm -f "$tmp".*
  bytes=$(stat -c %s "$OUT_DIR/audio/$out")
  local dur
  dur=$(awk -v b="$bytes" 'BEGIN { printf "%.3f", b / 16000 }')
  printf 'audio/%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$out" "$pkg" "$ver" "$spk" "$level" "$dur" \
    "$lic" "$split" "$origin" >"$ROWS_DIR/$(echo "$out" | tr '/' '_').tsv"
}
export -f process_one
export TMP_DIR=$WORK/tmp OUT_DIR=$OUT ROWS_DIR=$WORK/rows
xargs -a "$JOBLIST" -d '\n' -P "$JOBS" -n 1 bash -c 'process_one "$1"' _

{
  printf 'file\tpackage\tversion\tspeaker\tlevel_dbfs\tduration_s\tlicence\tsplit\torigin\n'
  find "$WORK/rows" -name '*.tsv' -print0 | sort -z | xargs -0 cat | sort -t $'\t' -k1,1
} >"$OUT/manifest.tsv"

# The converters' and synthesizers' versions, which the bytes also depend on.
for p in sox opus-tools festival flite espeak-ng; do
  printf '%s\t%s\n' "$p" "$(dpkg-query -W -f '${Version}' "$p")"
done >"$OUT/tools.tsv"

# Durations per source and split, for the record.
awk -F'\t' 'NR > 1 { split($1, a, "/"); k = a[2] "\t" $8; s[k] += $6; n[k]++ }
  END { for (k in s) printf "%s\t%d files\t%.1f min\n", k, n[k], s[k] / 60 }' "$OUT/manifest.tsv" |
  sort >"$OUT/durations.txt"
cat "$OUT/durations.txt" >&2
echo "manifest sha256: $(sha256sum "$OUT/manifest.tsv" | cut -c1-64)" >&2
