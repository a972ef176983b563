#!/usr/bin/env bash
# The main job: builds the tool and the plug-in and shows what the plug-in registers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target qkd qkd_plugin
build/bin/qkd providers
