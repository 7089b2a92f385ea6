#!/usr/bin/env bash
# Browser benchmark of the catalog page at 76, 1,000 and 10,000 skills:
# builds the service and the doubles into build-rel, installs the browser
# test's playwright-core when missing, and runs bench/page_bench.mjs, which
# generates each catalog, serves it through the GitLab double, drives
# Chromium and prints the figures. Stops by itself; asserts nothing.
#
#   bench/page.sh                 # all three sizes
#   bench/page.sh 10000           # one size
# Screenshots of the largest catalog go to $PAGE_SHOTS (default /tmp/tolvane-page-shots).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tolvane gitlab_double chat_double >/dev/null
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --silent)
fi
echo "tolvane $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
TOLVANE_BUILD_DIR="$(pwd)/$build" exec node bench/page_bench.mjs "$@"
