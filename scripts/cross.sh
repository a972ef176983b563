#!/usr/bin/env bash
# Cross-builds the engine, libqkd, the qkd tool and their tests for 64-bit ARM
# (aarch64), 32-bit ARM (armhf) and 32-bit x86 (i386) Linux with Debian's cross
# compilers, runs the tests under qemu-user and checks that the target's qkd
# encodes and decodes to the same bytes as the x86-64 build: both modes, warps,
# lost frames and the enhanced decoding, on the golden input, the held-out
# speech and the bundled sample. On i386 it also checks that the compiled code
# does no x87 arithmetic, and compares on each vector path the target runs.
# Installs the cross compilers and qemu-user when missing.
#
# Every architecture is built, tested and compared even when one fails; the
# table of all comparisons comes at the end, and any failing test, x87
# instruction or differing byte makes the exit status non-zero.
#
#   scripts/cross.sh                     aarch64, armhf and i386
#   scripts/cross.sh i386 armhf          some of them
#   QKD_LINUX_BUILD_DIR=dir scripts/cross.sh
#                                        the x86-64 build to compare with (build)
#
# Trees: build-cross-ARCH; the x86-64 outputs in build-cross-reference/; each
# target's outputs, logs and table in build-cross-ARCH/compare/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
linux_build=$(absolute "${QKD_LINUX_BUILD_DIR:-build}")

declare -A compiler=([aarch64]=g++-aarch64-linux-gnu [armhf]=g++-arm-linux-gnueabihf [i386]=g++-i686-linux-gnu)
declare -A qemu=([aarch64]=qemu-aarch64 [armhf]=qemu-arm [i386]=qemu-i386)
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(aarch64 armhf i386)
for arch in "${archs[@]}"; do
  if [ -z "${compiler[$arch]:-}" ]; then
    echo "cross: unknown architecture $arch; there are ${!compiler[*]}" >&2
    exit 2
  fi
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The cross compilers bring the targets' C libraries (their sysroots in
# /usr/TRIPLE); GoogleTest's sources and the header-only CLI11 and
# nlohmann-json serve every target as they are.
install_cross_tools() {
  local pkgs=(cmake make googletest libcli11-dev nlohmann-json3-dev) missing=() p arch
  for arch in "${archs[@]}"; do pkgs+=("${compiler[$arch]}"); done
  for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
  for arch in "${archs[@]}"; do
    if ! command -v "${qemu[$arch]}" >/dev/null && ! command -v "${qemu[$arch]}-static" >/dev/null; then
      missing+=(qemu-user)
      break
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  echo "cross: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  }
}

# x87 arithmetic in code built for i386: any would round through 80 bits. Loads
# and stores stay (the ABI returns floats on the x87 stack), and so do the
# exact conversions between integers and floats.
x87_arithmetic() {
  local f
  for f in "$@"; do
    i686-linux-gnu-objdump -d --no-show-raw-insn "$f" | awk -F'\t' -v file="${f#"$root"/}" '
      /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn) }
      NF >= 2 {
        split($2, word, " ")
        if (word[1] ~ /^(fi?(add|sub|subr|mul|div|divr)[sl]?p?|fsqrt|fprem1?|frndint|fscale|fsin|fcos|fsincos|fptan|fpatan|f2xm1|fyl2x|fyl2xp1|fxtract)$/)
          print "  " file " " fn " " $2
      }'
  done
}

# The bundled sample (16 kHz WAV) as raw 8000 Hz PCM for the targets' qkd,
# which reads no WAV files: a half-band average of each pair, in integers.
sample_at_8k() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import struct, sys, wave
with wave.open(sys.argv[1]) as w:
    assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
    x = struct.unpack("<%dh" % w.getnframes(), w.readframes(w.getnframes()))
y = [(x[i - 1] + 2 * x[i] + x[i + 1] + 2) >> 2 for i in range(1, len(x) - 1, 2)]
with open(sys.argv[2], "wb") as f:
    f.write(struct.pack("<%dh" % len(y), *y))
EOF
}

# The comparisons: an output name and the qkd arguments making it (inputs and
# outputs in the current folder, @OUT@ the output). Decodes read the x86-64
# encodings (ref/, which is the reference's folder), so a decoder difference
# shows apart from an encoder one.
comparisons=()
for input in glide holdout sample; do
  comparisons+=(
    "$input.qkd|encode $input.raw @OUT@"
    "$input-perceptual.qkd|encode $input.raw @OUT@ --mode perceptual"
    "$input.raw|decode ref/$input.qkd @OUT@"
    "$input-warp1.7.raw|decode ref/$input.qkd @OUT@ --warp 1.7"
    "$input-warp0.6.raw|decode ref/$input.qkd @OUT@ --warp 0.6"
    "$input-gaps.raw|decode ref/$input.qkd @OUT@ --gap 30:12 --gap 100:5"
    "$input-perceptual.raw|decode ref/$input-perceptual.qkd @OUT@"
    "$input-enhanced.raw|decode ref/$input.qkd @OUT@ --enhance"
    "$input-enhanced-warp1.7-gaps.raw|decode ref/$input.qkd @OUT@ --enhance --warp 1.7 --gap 60:2 --gap 100:5"
  )
done
comparisons+=("glide-perceptual4.qkd|encode glide.raw @OUT@ --mode perceptual --effort 4")

# Puts the inputs into folder $1, and ref/ for the reference's folder.
make_inputs() {
  ln -sfn "$reference" "$1/ref"
  cp tests/data/golden/glide-input.raw "$1/glide.raw"
  cp tests/data/codebook/festvox_ru_holdout.raw "$1/holdout.raw"
  sample_at_8k samples/ru_0040.wav "$1/sample.raw"
}

# Runs every comparison with the qkd program $1 in folder $2; true when each
# one succeeded. Each input's encodes come before the decodes of the reference's.
run_all() {
  local tool=$1 dir=$2 entry name args ok=0
  for entry in "${comparisons[@]}"; do
    name=${entry%%|*}
    args=${entry#*|}
    args=${args//@OUT@/$name}
    # shellcheck disable=SC2086 # the arguments are words without spaces
    (cd "$dir" && "$tool" $args -q) >"$dir/$name.log" 2>&1 || {
      echo "cross: qkd $args failed in $dir:" >&2
      cat "$dir/$name.log" >&2
      ok=1
    }
  done
  return $ok
}

# The x86-64 outputs, made once per run.
reference=$root/build-cross-reference
make_reference() {
  if [ ! -x "$linux_build/bin/qkd" ]; then
    bash scripts/setup.sh
    cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$linux_build" -j "$jobs" --target qkd qkd_plugin >/dev/null || {
    echo "cross: the x86-64 build of qkd failed" >&2
    exit 1
  }
  rm -rf "$reference"
  mkdir -p "$reference"
  make_inputs "$reference"
  run_all "$linux_build/bin/qkd" "$reference" || {
    echo "cross: the x86-64 qkd failed on the comparisons' inputs" >&2
    exit 1
  }
}

summary=()  # one line per architecture and vector path
status=0

# Builds, tests and compares one architecture.
cross_one() {
  local arch=$1 build=$root/build-cross-$1 started=$SECONDS tests x87 paths path
  echo "cross: ---- $arch"
  mkdir -p "$build"
  if ! cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQKD_WERROR=ON -DQKD_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
    ! cmake --build "$build" -j "$jobs"; then
    tail -20 "$build/configure.log" >&2
    echo "cross: $arch: the build FAILED" >&2
    summary+=("$(printf '%-8s %-7s %-22s %s' "$arch" - "build FAILED" -)")
    status=1
    return
  fi

  if [ "$arch" = i386 ]; then
    x87=$(x87_arithmetic "$build"/lib/libqkd*.a "$build"/lib/libkesta32.so "$build"/lib/qkd_plugin.so "$build"/bin/qkd)
    if [ -n "$x87" ]; then
      echo "cross: i386: x87 arithmetic in the engine's code:" >&2
      echo "$x87" | head -40 >&2
      status=1
    else
      echo "cross: i386: no x87 arithmetic in the libraries, the plug-in or the tool"
    fi
  fi

  local ctest_log=$build/ctest.log
  if ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$ctest_log" 2>&1; then
    tests="passed"
  else
    tests="FAILED"
    grep -E '^\s+[0-9]+ - ' "$ctest_log" >&2 || true
    echo "cross: $arch: tests FAILED, see $ctest_log" >&2
    status=1
  fi
  tests="$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$ctest_log" | awk '{print $6 - $1 "/" $6}') $tests"

  # The vector paths this target runs: the widest, which the tests took, and
  # each narrower one.
  local work=$build/compare
  rm -rf "$work"
  mkdir -p "$work"
  QKD_SIMD='' "$build/bin/test_dsp-emulated" --gtest_filter=Simd.EnvironmentChoosesThePath \
    --gtest_output="json:$work/simd.json" >/dev/null 2>&1 || true
  path=$(grep -o '"active_path": "[a-z0-9]*"' "$work/simd.json" | cut -d'"' -f4)
  case $path in
    avx2) paths=(avx2 sse2 scalar) ;;
    sse2) paths=(sse2 scalar) ;;
    *) paths=("${path:-unknown}") ;;
  esac

  for path in "${paths[@]}"; do
    local dir=$work/$path table=$work/$path/identity.txt same=0 total=0 differing=() entry name
    mkdir -p "$dir"
    make_inputs "$dir"
    QKD_SIMD=$path run_all "$build/bin/qkd-emulated" "$dir" || status=1
    : >"$table"
    for entry in "${comparisons[@]}"; do
      name=${entry%%|*}
      total=$((total + 1))
      if [ -f "$dir/$name" ] && cmp -s "$reference/$name" "$dir/$name"; then
        same=$((same + 1))
        printf '%-34s identical (%s bytes)\n' "$name" "$(stat -c %s "$dir/$name")" >>"$table"
      elif [ -f "$dir/$name" ]; then
        differing+=("$name")
        printf '%-34s DIFFERS: %s of %s bytes, the first at byte %s\n' "$name" \
          "$(cmp -l "$reference/$name" "$dir/$name" 2>/dev/null | wc -l)" "$(stat -c %s "$reference/$name")" \
          "$(cmp "$reference/$name" "$dir/$name" 2>/dev/null | grep -o 'byte [0-9]*' | cut -d' ' -f2)" >>"$table"
      else
        differing+=("$name")
        printf '%-34s MISSING\n' "$name" >>"$table"
      fi
    done
    echo "cross: $arch, QKD_SIMD=$path: $same of $total outputs identical to x86-64 ($table)"
    if [ ${#differing[@]} -gt 0 ]; then
      grep -v ' identical ' "$table" | sed 's/^/  /' >&2
      status=1
    fi
    summary+=("$(printf '%-8s %-7s %-22s %s' "$arch" "$path" "$tests" "$same/$total identical${differing:+; differ: ${differing[*]}}")")
  done
  echo "cross: $arch took $((SECONDS - started)) s"
}

install_cross_tools
make_reference
for arch in "${archs[@]}"; do cross_one "$arch"; done

echo
echo "cross: architecture, vector path, tests (ctest entries) and bytes against x86-64"
printf '  %-8s %-7s %-22s %s\n' arch path tests outputs
printf '  %s\n' "${summary[@]}"
if [ $status -ne 0 ]; then
  echo "cross: FAILED" >&2
  exit $status
fi
echo "cross: all passed, every output identical"
