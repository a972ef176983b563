#!/usr/bin/env bash
# Builds the page and checks it in headless Chromium against the native qkd
# tool of a build folder (default build): the page's downloads must be the
# tool's bytes. The screenshot stays in BUILD/web-test/web-page.png.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
native="$(cd "${1:-$root/build}" && pwd)"
[ -x "$native/bin/qkd" ] || { echo "web test: no native qkd in $native/bin" >&2; exit 1; }
bash "$root/web/setup.sh"
bash "$root/web/build.sh" "$root/build-web"
# However the registry or the browser behaves, the run ends.
(cd "$root/web" && timeout -k 10 600 npm ci --no-audit --no-fund --loglevel=error) || {
  status=$?
  [ $status -ne 124 ] || echo "web test: npm ci took over 10 minutes and was stopped" >&2
  exit $status
}
timeout -k 10 600 node "$root/web/test/browser_test.mjs" \
  --site "$root/build-web/site" --qkd "$native/bin/qkd" --work "$native/web-test" || {
  status=$?
  [ $status -ne 124 ] || echo "web test: the browser test took over 10 minutes and was stopped" >&2
  exit $status
}
