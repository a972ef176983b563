#!/usr/bin/env bash
# Side-by-side figures of qkd and Codec2 (Debian's c2enc/c2dec at 3200 and
# 2400 bit/s) on one long speech input, in one run, printed as one table:
#
#   bash bench/compare.sh [--profile] [--runs N]
#
# - instructions per second of audio: callgrind on a long and a short input,
#   the difference divided by the difference in seconds, so start-up and file
#   reading drop out;
# - wall time: the median of N runs (default 5) on the long input, as a ratio to
#   Codec2 2400 in the same direction;
# - peak heap: per engine instance as counted by the engine's allocator; for
#   whole programs the process peak under DHAT;
# - allocations per frame after start-up (the engine's allocator, or DHAT
#   differenced over the two lengths);
# - static bytes: .rodata, .data and .bss of the engine library, and of
#   libcodec2 (which holds every mode, not only these two).
# --profile adds the functions that cost the most instructions in the
# engine's encode and decode.
#
# The input (about 56 s at 8000 Hz) is made the same way on every machine: the
# bundled recording, then sentences in eight languages from espeak-ng,
# converted with sox. It is written to a scratch folder and removed afterwards.
# Builds in build-compare/ (Release) unless QKD_BUILD_DIR names another tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

profile=0
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --profile) profile=1 ;;
    --runs) runs=$2; shift ;;
    *) echo "usage: bench/compare.sh [--profile] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
need=()
for p in valgrind codec2 espeak-ng sox python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: missing packages: ${need[*]} (run as root to install)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=${QKD_BUILD_DIR:-build-compare}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQKD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target compare_driver qkd qkd_plugin >/dev/null
driver=$root/$build/bin/compare_driver
qkd=$root/$build/bin/qkd
export QKD_PLUGIN=$root/$build/lib/qkd_plugin.so
engine_libs=()
for folder in core dsp quant analysis synthesis engine; do engine_libs+=("$root/$build/lib/libqkd_$folder.a"); done
codec2_lib=$(ldconfig -p | awk '/libcodec2\.so/ {print $NF; exit}')
codec2_lib=$(readlink -f "$codec2_lib")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the input ---------------------------------------------------------------
mkdir -p "$work/speech"
sox -R samples/ru_0040.wav -r 8000 -b 16 -c 1 -e signed -t raw "$work/speech/s0.raw"
i=0
while IFS='|' read -r voice speed text; do
  i=$((i + 1))
  espeak-ng -v "$voice" -s "$speed" -w "$work/speech/s$i.wav" "$text"
  sox -R "$work/speech/s$i.wav" -r 8000 -b 16 -c 1 -e signed -t raw "$work/speech/s$i.raw"
done <<'EOF'
en+m3|160|The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy to tell the depth of a well.
en+f2|150|These days a chicken leg is a rare dish. Rice is often served in round bowls. The juice of lemons makes fine punch.
de+m2|150|Der Zug fährt pünktlich um acht Uhr ab, und wir warten geduldig auf dem kalten Bahnsteig.
fr+f3|155|Le petit chat dort au soleil pendant que la pluie tombe doucement sur le toit de la maison.
ru+m1|150|Утром мы пошли в лес за грибами, а вечером долго сидели у костра и слушали тишину.
es+f4|160|La luz del amanecer entra por la ventana y despierta a todos los pájaros del jardín.
en+m7|140|Four hours of steady work faced us. A large size in stockings is hard to sell. The boy was there when the sun rose.
it+f1|150|Il treno per Milano parte dal binario tre fra dieci minuti, con una breve sosta a Bologna.
EOF
# Both lengths are whole frames of both codecs (180 and 160 samples): multiples of 1440 samples.
cat "$work"/speech/s[0-9].raw > "$work/all.raw"
head -c $(( $(stat -c %s "$work/all.raw") / 2880 * 2880 )) "$work/all.raw" > "$work/long.raw"
head -c $((44 * 2880)) "$work/long.raw" > "$work/short.raw"

# --- measuring ---------------------------------------------------------------
# Instructions of one run under callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >/dev/null |
    awk '/Collected :/ {print $NF}'
}
# Process heap peak and blocks allocated, under DHAT: "peak blocks".
heap() {
  valgrind --tool=dhat --dhat-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/ Total:/ {gsub(",", "", $(NF-1)); blocks = $(NF-1)}
         /At t-gmax:/ {gsub(",", "", $4); peak = $4}
         END {print peak, blocks}'
}
# Median wall time of $runs runs, in nanoseconds.
wall() {
  local t=()
  for ((r = 0; r < runs; ++r)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    t+=($((t1 - t0)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
seconds_of() { echo $(( $(stat -c %s "$1") )) | awk '{print $1 / 16000}'; }

rows=$work/rows.tsv
: > "$rows"
# One row: name, direction, frame seconds, command with IN and OUT, the long
# and short inputs; the outputs land in $work/NAME.{long,short}.
measure() {
  local name=$1 dir=$2 frame=$3 cmd=$4 long_in=$5 short_in=$6 ext=$7
  local lo=$work/$name.long.$ext so=$work/$name.short.$ext
  local run_long=${cmd//IN/$long_in}; run_long=${run_long//OUT/$lo}
  local run_short=${cmd//IN/$short_in}; run_short=${run_short//OUT/$so}
  local il is
  is=$(instructions $run_short)
  cp "$work/cg.out" "$work/$name.short.cg"
  il=$(instructions $run_long)
  cp "$work/cg.out" "$work/$name.cg"
  local pcm_long pcm_short
  if [ "$dir" = encode ]; then pcm_long=$long_in pcm_short=$short_in; else pcm_long=$lo pcm_short=$so; fi
  local sl ss
  sl=$(seconds_of "$pcm_long")
  ss=$(seconds_of "$pcm_short")
  local heap_long heap_short
  heap_long=$(heap $run_long)
  heap_short=$(heap $run_short)
  local w
  w=$(wall $run_long)
  local peak allocs
  if [ "${name%%_*}" = engine ]; then
    local stats
    stats=$($run_long --stats)
    peak=$(awk '/^peak_bytes/ {print $2}' <<<"$stats")
    allocs=$(awk '/^frames/ {f = $2} /^frame_allocs/ {a = $2} END {printf "%.2f", a / f}' <<<"$stats")
    peak="$peak (allocator)"
  else
    peak="${heap_long% *} (process)"
    allocs=$(awk -v bl="${heap_long#* }" -v bs="${heap_short#* }" -v sl="$sl" -v ss="$ss" -v fr="$frame" \
      'BEGIN {printf "%.2f", (bl - bs) / ((sl - ss) / fr)}')
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$dir" "$il" "$is" "$sl" "$ss" "$w" "$peak" "$allocs" >> "$rows"
}

echo "measuring (callgrind, DHAT and $runs timed runs per row) ..." >&2
measure engine_enc encode 0.0225 "$driver encode IN OUT" "$work/long.raw" "$work/short.raw" qkd
measure engine_dec decode 0.0225 "$driver decode IN OUT" "$work/engine_enc.long.qkd" "$work/engine_enc.short.qkd" raw
measure qkd_enc encode 0.0225 "$qkd encode -q --no-flush IN OUT" "$work/long.raw" "$work/short.raw" qkd
measure qkd_dec decode 0.0225 "$qkd decode -q IN OUT" "$work/qkd_enc.long.qkd" "$work/qkd_enc.short.qkd" raw
for rate in 3200 2400; do
  measure c2_${rate}_enc encode 0.02 "c2enc $rate IN OUT" "$work/long.raw" "$work/short.raw" c2
  measure c2_${rate}_dec decode 0.02 "c2dec $rate IN OUT" "$work/c2_${rate}_enc.long.c2" "$work/c2_${rate}_enc.short.c2" raw
done

# The engine alone and the qkd tool must code the same bits.
cmp -s "$work/engine_enc.long.qkd" "$work/qkd_enc.long.qkd" || { echo "compare.sh: engine and qkd encode differ" >&2; exit 1; }
cmp -s "$work/engine_dec.long.raw" "$work/qkd_dec.long.raw" || { echo "compare.sh: engine and qkd decode differ" >&2; exit 1; }

static_bytes() {  # files
  size -A "$@" | awk '$1 ~ /^\.(rodata|data|bss|tbss|tdata)/ {s += $2} END {print s}'
}
qkd_static=$(static_bytes "${engine_libs[@]}")
c2_static=$(static_bytes "$codec2_lib")

python3 - "$rows" "$qkd_static" "$c2_static" "$(seconds_of "$work/long.raw")" "$runs" <<'EOF'
import sys
rows_file, qkd_static, c2_static, seconds, runs = sys.argv[1:]
rows = [line.rstrip("\n").split("\t") for line in open(rows_file)]
by = {r[0]: r for r in rows}
label = {
    "engine_enc": "qkd engine encode", "engine_dec": "qkd engine decode",
    "qkd_enc": "qkd tool encode", "qkd_dec": "qkd tool decode",
    "c2_3200_enc": "Codec2 3200 encode", "c2_3200_dec": "Codec2 3200 decode",
    "c2_2400_enc": "Codec2 2400 encode", "c2_2400_dec": "Codec2 2400 decode",
}
def rate(r):
    return (int(r[2]) - int(r[3])) / (float(r[4]) - float(r[5]))
print(f"input: {float(seconds):.1f} s of speech at 8000 Hz; wall time: median of {runs} runs")
print()
print("| | M instr / s audio | instr: Codec2 2400 ÷ this | wall: this ÷ Codec2 2400 | peak heap (bytes) | allocs / frame | static bytes |")
print("|---|---:|---:|---:|---:|---:|---:|")
for r in rows:
    ref = by["c2_2400_enc" if r[1] == "encode" else "c2_2400_dec"]
    static = qkd_static + " (engine)" if not r[0].startswith("c2") else c2_static + " (libcodec2, all modes)"
    print(f"| {label[r[0]]} | {rate(r) / 1e6:.2f} | {rate(ref) / rate(r):.2f} | "
          f"{float(r[6]) / float(ref[6]):.2f} | {r[7]} | {r[8]} | {static} |")
EOF

if [ "$profile" = 1 ]; then
  # Per function, the long run's instructions less the short run's: the cost
  # of the extra seconds of audio, with start-up and table building gone.
  for name in engine_enc engine_dec; do
    callgrind_annotate --threshold=100 "$work/$name.cg" > "$work/$name.long.txt" 2>/dev/null
    callgrind_annotate --threshold=100 "$work/$name.short.cg" > "$work/$name.short.txt" 2>/dev/null
    python3 - "$work/$name.long.txt" "$work/$name.short.txt" "$name" <<'PY'
import re, sys
def parse(path):
    costs = {}
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[[^]]*\])?$", line)
        if m and "PROGRAM TOTALS" not in m.group(2):
            name = re.sub(r"\(anonymous namespace\)::|qkd::", "", m.group(2).split(":", 1)[-1])
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs
long, short = parse(sys.argv[1]), parse(sys.argv[2])
diff = {k: v - short.get(k, 0) for k, v in long.items()}
total = sum(v for v in diff.values() if v > 0)
print(f"\nprofile of {sys.argv[3]}: instructions per function, long run less short run")
for k, v in sorted(diff.items(), key=lambda kv: -kv[1])[:18]:
    print(f"{v:>13,} {100 * v / total:5.1f} %  {k}")
PY
  done
fi
