#!/usr/bin/env bash
# Builds the page and serves it at http://127.0.0.1:PORT/ (default 8000) until Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/web/setup.sh"
bash "$root/web/build.sh" "$root/build-web"
exec node "$root/web/serve.mjs" "$root/build-web/site" "${1:-8000}"
