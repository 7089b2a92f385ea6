#!/usr/bin/env bash
# /api/status throughput with and without the metrics recording, in one run,
# on loopback only:
#
#   bench/metrics.sh                  (BUILD_DIR=build-rel, ROUNDS=3)
#
# bench/metrics_bench.cpp serves the same routes from two fronts, one
# counting every answer as the service does; wrk -t2 -c50 -d5s loads each in
# turn, ROUNDS times, and the ratio of the medians is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
rounds=${ROUNDS:-3}
command -v wrk >/dev/null || { echo "metrics.sh: wrk is missing (apt-get install -y wrk)" >&2; exit 2; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target metrics_bench >/dev/null

fifo=$(mktemp -u /tmp/tolvane-metrics-XXXXXX)
mkfifo "$fifo"
out=$(mktemp /tmp/tolvane-metrics-out-XXXXXX)
"$build/metrics_bench" <"$fifo" >"$out" &
bench=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait "$bench" 2>/dev/null || true; rm -f "$fifo" "$out"' EXIT
for _ in $(seq 1 100); do [ "$(wc -l <"$out")" -ge 2 ] && break; sleep 0.1; done
plain=$(awk '/^plain/ {print $2}' "$out")
counted=$(awk '/^instrumented/ {print $2}' "$out")

rps() { wrk -t2 -c50 -d5s "http://127.0.0.1:$1/api/status" | awk '/^Requests\/sec:/ {print $2}'; }
p=(); c=()
for ((i = 1; i <= rounds; i++)); do
  p+=("$(rps "$plain")")
  c+=("$(rps "$counted")")
  echo "round $i: without metrics ${p[-1]} req/s, with metrics ${c[-1]} req/s"
done
python3 - "${p[*]}" "${c[*]}" <<'PY'
import statistics, sys
p = [float(x) for x in sys.argv[1].split()]
c = [float(x) for x in sys.argv[2].split()]
print(f"median: without {statistics.median(p):.0f} req/s, with {statistics.median(c):.0f} req/s, "
      f"ratio {statistics.median(c) / statistics.median(p):.3f}")
PY
