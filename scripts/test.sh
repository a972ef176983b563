#!/usr/bin/env bash
# Builds and runs every test: a plain release build (warnings are errors), a
# clang build, the same tests under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer, each fuzz harness over its seed corpus, the web page in
# headless Chromium, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The sources keep the house layout (scripts/format.sh applies it).
bash scripts/format.sh --check || { echo "test: the files above need scripts/format.sh" >&2; exit 1; }

# The release build also makes the Python module and runs its pytest tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQKD_WERROR=ON -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON -DQKD_BUILD_PYTHON=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The run above takes the widest vector path the CPU has; the narrower ones
# must give the very same bits, so the suite runs again with each forced.
for path in sse2 scalar; do
  QKD_SIMD=$path ctest --test-dir build --output-on-failure -j "$jobs"
done

# The evaluation harness's measures (Debian's Python, not whatever is first on PATH).
/usr/bin/python3 -m pytest -q -p no:cacheprovider tools/eval

# The page: the engine built to WebAssembly, run in headless Chromium, its
# downloads byte for byte against the release build's qkd.
if [ "${QKD_SKIP_WEB:-0}" != 1 ]; then
  bash web/test.sh build
fi

CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DQKD_WERROR=ON -DQKD_BUILD_BENCH=OFF \
  -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON >/dev/null
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQKD_SANITIZE=ON -DQKD_BUILD_BENCH=OFF -DQKD_REQUIRE_AUDIO_FILES=ON -DQKD_REQUIRE_GSTREAMER=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

bash fuzz/replay.sh build-fuzz

# The same code as a 32-bit Windows DLL, its tests and a qkd.exe round trip
# under Wine, byte for byte against the Linux build above.
if [ "${QKD_SKIP_WIN32:-0}" != 1 ]; then
  QKD_LINUX_BUILD_DIR=build bash scripts/test-win32.sh
fi
