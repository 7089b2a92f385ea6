#!/usr/bin/env bash
# Load benchmark, loopback only: the catalog endpoints under 200 keep-alive
# connections while 50 explanation requests hang on a model gateway that
# never answers. Builds tolvane and the two doubles into build-rel, generates
# a repository of ~500 skills, runs wrk once per endpoint and prints
# requests/s, p50/p99 latency and the error count of each. Stops by itself.
#
#   bench/load.sh                  # LOAD_SECONDS=10 LOAD_CONNECTIONS=200 LOAD_HANGING=50
#
# Target: no errors, and "/api/status" p99 under 50 ms while the AI requests hang.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${LOAD_SECONDS:-10}
conns=${LOAD_CONNECTIONS:-200}
hanging=${LOAD_HANGING:-50}
skills=${LOAD_SKILLS:-500}
build=${BUILD_DIR:-build-rel}

if ! command -v wrk >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y wrk >/dev/null
fi

source bench/common.sh load

# A repository of generated skills: 10 teams × 5 categories × n skills, every
# seventh of them about PDF files so the search has something to find.
repo=$work/repo
for ((i = 0; i < skills; i++)); do
  dir=$repo/team-$((i % 10))/cat-$((i / 10 % 5))/skill-$i
  mkdir -p "$dir"
  topic="turns meeting notes into weekly summaries"
  ((i % 7 == 0)) && topic="fills in PDF forms and merges PDF reports"
  {
    printf -- '---\nname: skill-%d\ndescription: Generated skill %d that %s for the load benchmark.\n' "$i" "$i" "$topic"
    printf -- 'author: bench-%d\n---\n# Skill %d\n\n' "$((i % 13))" "$i"
    for ((k = 0; k < 20; k++)); do
      printf 'Step %d: read the input, check it, and write the result; see skill-%d for the details.\n' "$k" "$(((i + k) % skills))"
    done
  } >"$dir/SKILL.md"
done

# The doubles print their base URL on standard output once they listen.
token=$(openssl rand -hex 16)
"$build/gitlab_double" --repo "$repo" --project Bench/skills --token "$token" --addr 127.0.0.1:0 \
  >"$work/gitlab.out" 2>"$work/gitlab.err" &
pids+=($!)
"$build/chat_double" --port 0 --hang hang-model >"$work/chat.out" 2>"$work/chat.err" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/gitlab.out" ] && [ -s "$work/chat.out" ] && break
  sleep 0.1
done
gitlab=$(head -n 1 "$work/gitlab.out")
gateway=$(grep -o 'http://127.0.0.1:[0-9]*/v1' "$work/chat.out" | head -n 1)
gw_port=${gateway#http://127.0.0.1:}
gw_port=${gw_port%%/*}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
addr=127.0.0.1:$port
TOLVANE_GITLAB_BASE=$gitlab TOLVANE_GITLAB_PROJECT=Bench/skills TOLVANE_GITLAB_TOKEN=$token \
TOLVANE_AI_BASE=$gateway TOLVANE_AI_MODELS=hang-model TOLVANE_TRUST_PROXY=0 \
  "$build/tolvane" serve --addr "$addr" --db "$work/data/tolvane.db" --sync 1h 2>"$work/tolvane.log" &
tolvane_pid=$!
pids+=($tolvane_pid)
for _ in $(seq 1 600); do
  curl -s --noproxy '*' "http://$addr/api/status" | grep -q '"phase":"ready"' && break
  sleep 0.1
done
curl -s --noproxy '*' "http://$addr/api/status" | grep -q '"phase":"ready"' || {
  echo "service did not become ready"; tail -n 20 "$work/tolvane.log"; exit 1
}
count=$(curl -s --noproxy '*' "http://$addr/api/status" | grep -o '"skills":[0-9]*' | cut -d: -f2)

# A 32-character visitor uid per caller: the explain cooldown is per visitor.
uid() { printf 'bench%027d' "$1"; }

echo "tolvane $(git rev-parse --short HEAD 2>/dev/null || echo '?') on $addr: $count skills, $(nproc) cores, wrk -t2 -c$conns -d${secs}s"
printf '%-18s %10s %9s %9s %7s %s\n' endpoint "req/s" p50 p99 errors "AI requests hanging at the gateway"
round=0
for target in /api/status /api/index "/api/search?q=pdf"; do
  round=$((round + 1))
  # Explanations of distinct skills, each for its own visitor, all hanging.
  curls=()
  for ((i = 0; i < hanging; i++)); do
    curl -s --noproxy '*' --max-time 120 -o "$work/explain-$round-$i.json" \
      -H "Cookie: tn_uid=$(uid $((round * 1000 + i)))" "http://$addr/api/explain?name=skill-$i" &
    curls+=($!)
  done
  sleep 1
  inflight=$(ss -Htn state established "( dport = :$gw_port )" | wc -l)
  wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Cookie: tn_uid=$(uid 999999)" "http://$addr$target" >"$work/wrk.out" 2>&1
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$work/wrk.out")
  sock=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.out")
  errors=$((${non2xx:-0} + ${sock:-0}))
  printf '%-18s %10s %9s %9s %7s %s\n' "$target" "$rps" "$p50" "$p99" "$errors" "$inflight of $hanging"
  if [ "$errors" -gt 0 ]; then grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | sed 's/^ */    /'; fi
  [ -z "${LOAD_KEEP:-}" ] || cp "$work/wrk.out" "$LOAD_KEEP-$round.txt"
  # The hanging requests end at the gateway client's limit with an error answer.
  [ ${#curls[@]} -eq 0 ] || wait "${curls[@]}" || true
  answered=$( (grep -l '"ok":false' "$work"/explain-$round-*.json 2>/dev/null || true) | wc -l)
  [ "$answered" -eq "$hanging" ] || echo "  only $answered of $hanging explanation requests got their error answer"
done
rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$tolvane_pid/status")
echo "tolvane RSS after the run: $rss, open fds: $(ls "/proc/$tolvane_pid/fd" | wc -l)"
