#!/usr/bin/env bash
# Builds and runs every test: the format check, a plain release build
# (warnings are errors) and its suite on each vector path, the evaluation
# harness's tests, the web page in headless Chromium, a clang build, the same
# tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer,
# each fuzz harness over its seed corpus, the install recipes of the README as
# written, the Debian packages in a fresh root, cross builds for ARM and 32-bit
# x86 Linux under qemu-user, and the Windows build under Wine.
#
# QKD_SKIP_<NAME>=1 leaves a stage out (the names are in `switches` below). A
# failing stage ends the run; the end of the output then says which one, what
# to look at and how to run the rest without it. Each stage's wall time is
# printed at the end, whether the run passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

switches=(FORMAT SUITE EVAL WEB CLANG SANITIZE FUZZ RECIPES PACKAGES CROSS WIN32)
# A misspelt switch would silently run the stage it meant to leave out.
for var in $(compgen -e | grep '^QKD_SKIP_' || true); do
  if [[ " ${switches[*]} " != *" ${var#QKD_SKIP_} "* ]]; then
    echo "test: unknown switch $var; there are ${switches[*]/#/QKD_SKIP_}" >&2
    exit 2
  fi
  case ${!var} in 0 | 1) ;; *) echo "test: $var=${!var}: a switch is 0 or 1" >&2; exit 2 ;; esac
done

# ---- stages ---------------------------------------------------------------

times=()   # one line per stage, in order
stage=''   # the stage running, its switch and what to look at when it fails
switch=''
look=''
started=0

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
note_time() { times+=("$(printf '  %-48s %7s  %s' "$1" "$2" "$3")"); }

# Ends the stage running, if any, as passed.
finish() {
  [ -n "$stage" ] && note_time "$stage" "$(clock $((SECONDS - started)))" ok
  stage=''
}

# Starts a stage: its name, its switch (empty for one the later stages need)
# and where to look when it fails. False, and noted, when the switch is set.
begin() {
  finish
  local var=QKD_SKIP_${2:-none}
  if [ -n "$2" ] && [ "${!var:-0}" = 1 ]; then
    note_time "$1" - "skipped ($var=1)"
    echo "test: ---- $1: skipped ($var=1)"
    return 1
  fi
  stage=$1 switch=$2 look=$3 started=$SECONDS
  echo "test: ---- $1"
}

report() {
  local status=$?
  local failed=$stage
  if [ $status -ne 0 ] && [ -n "$failed" ]; then
    note_time "$failed" "$(clock $((SECONDS - started)))" "FAILED (exit $status)"
  else
    finish
  fi
  echo
  echo "test: wall time per stage"
  printf '%s\n' "${times[@]}"
  echo "  $(printf '%-48s %7s' total "$(clock $SECONDS)")"
  if [ $status -ne 0 ] && [ -n "$failed" ]; then
    {
      echo
      echo "test: FAILED in the stage \"$failed\""
      echo "test: look at: $look"
      if [ -n "$switch" ]; then
        local set='' var
        for var in "${switches[@]/#/QKD_SKIP_}"; do [ "${!var:-0}" = 1 ] && set+="$var=1 "; done
        echo "test: the rest without it: ${set}QKD_SKIP_$switch=1 bash scripts/test.sh"
      else
        echo "test: the stages after this one need it, so it has no switch"
      fi
    } >&2
  elif [ $status -eq 0 ]; then
    echo "test: all stages passed"
  fi
  exit $status
}
trap report EXIT

# ---- the run --------------------------------------------------------------

begin "setup (Debian packages)" '' "the apt-get messages above"
bash scripts/setup.sh

# The sources keep the house layout.
if begin "format check" FORMAT "the files named above; bash scripts/format.sh rewrites them"; then
  bash scripts/format.sh --check
fi

# The release build also makes the Python module; its pytest tests are in the suite.
begin "release build" '' "the compiler's messages above"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQKD_WERROR=ON -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON -DQKD_BUILD_PYTHON=ON >/dev/null
cmake --build build -j "$jobs"

# The first run takes the widest vector path the CPU has; the narrower ones
# must give the very same bits, so the suite runs again with each forced.
suite_log="the failing tests' output above; all of it in build/Testing/Temporary/LastTest.log"
if begin "release suite, widest vector path" SUITE "$suite_log"; then
  ctest --test-dir build --output-on-failure -j "$jobs"
fi
for path in sse2 scalar; do
  if begin "release suite, QKD_SIMD=$path" SUITE "$suite_log"; then
    QKD_SIMD=$path ctest --test-dir build --output-on-failure -j "$jobs"
  fi
done

# The evaluation harness's measures (Debian's Python, not whatever is first on PATH).
if begin "evaluation pytest (tools/eval)" EVAL "the pytest report above"; then
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tools/eval
fi

# The page: the engine built to WebAssembly, run in headless Chromium, the
# files it offers byte for byte against the release build's qkd.
if begin "browser (web/test.sh)" WEB \
  "the FAIL lines above; the fixtures, the native tool's outputs and the screenshot in build/web-test/"; then
  bash web/test.sh build
fi

if begin "clang build and suite" CLANG \
  "the compiler's messages or the failing tests' output above; build-clang/Testing/Temporary/LastTest.log"; then
  CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DQKD_WERROR=ON -DQKD_BUILD_BENCH=OFF \
    -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON >/dev/null
  cmake --build build-clang -j "$jobs"
  ctest --test-dir build-clang --output-on-failure -j "$jobs"
fi

if begin "sanitizers (ASan, UBSan, LSan)" SANITIZE \
  "the sanitizer's report in the failing test's output above; build-asan/Testing/Temporary/LastTest.log"; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQKD_SANITIZE=ON -DQKD_BUILD_BENCH=OFF \
    -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if begin "fuzz replay (fuzz/replay.sh)" FUZZ \
  "the harness's log above (build-fuzz/replay-HARNESS.log) or the compiler's messages"; then
  bash fuzz/replay.sh build-fuzz
fi

# The install recipes as a new user runs them, in a copy of the tree with a HOME of its own.
if begin "README recipes (scripts/test-recipes.sh)" RECIPES \
  "the commands traced above (+ lines); the scripts and the tree in build-recipes/"; then
  bash scripts/test-recipes.sh build-recipes
fi

# The Debian packages: built, lintian, installed into a fresh root, run there and purged.
if begin "Debian packages (scripts/test-packages.sh)" PACKAGES \
  "the test-packages: lines above; build-packages/build.log, lintian.log and root.log"; then
  bash scripts/test-packages.sh build-packages
fi

# The engine, libqkd and the tool built for 64-bit and 32-bit ARM and 32-bit
# x86 Linux: their tests under qemu-user, and their encodes and decodes byte
# for byte against the release build.
if begin "cross builds (aarch64, armhf, i386) under qemu" CROSS \
  "the cross: lines above; build-cross-ARCH/ctest.log (the tests), build-cross-ARCH/compare/PATH/identity.txt and NAME.log (the byte comparisons)"; then
  QKD_LINUX_BUILD_DIR=build bash scripts/cross.sh
fi

# The same code as a 32-bit Windows DLL, its tests and a qkd.exe round trip
# under Wine, byte for byte against the Linux build above.
if begin "Windows under Wine (scripts/test-win32.sh)" WIN32 \
  "the build-win32:/test-win32: lines above; build-win32/Testing/Temporary/LastTest.log (test programs), build-win32/roundtrip/*.log (qkd.exe), build-win32/deps-src/*.log (the target's libsndfile and libsoxr)"; then
  QKD_LINUX_BUILD_DIR=build bash scripts/test-win32.sh
fi
finish
