#!/usr/bin/env bash
# The HTTP front under idle, slow, oversized and hanging clients, by hand, on
# loopback only.
#
#   bench/front.sh                 (BUILD_DIR=build-rel)
#
# Serves a generated catalog of 78 skills (one of them with a 4 MiB body)
# through the GitLab double, with a chat double whose model never answers,
# and prints, each as one line:
#  1. side GET /api/status latency (fresh connection each, 20 ms apart) when
#     idle, then while 200 silent and 300 dribbling connections are held
#     (reconnecting whatever the service closes), 50 explanations hang at the
#     gateway and wrk -t2 -c200 runs on /api/status; twice, fresh and warm;
#     targets: p99 < 50 ms, max < 200 ms; the held connections are closed
#     after 10 s;
#  2. 8 connections sending 400,000 header lines each: the answers and RSS;
#  3. 100 slow readers of the 4 MiB skill: peak RSS;
#  4. RSS 15 s after the last attack (target: all < 150 MB, back near idle);
#  5. /api/status and /api/index (returning visitor) beside nginx serving the
#     same bytes in one wrk run each (targets 0.8x and 0.3x).
# Needs wrk, nginx, curl and python3; installs wrk and nginx when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
fi

source bench/common.sh front

repo=$work/repo
python3 - "$repo" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ("pdf report table chart export parse review deploy build test lint format "
         "日志 报表 部署 测试 数据 接口 文档 图表 评审 发布").split()
for i in range(77):
    d = os.path.join(root, f"team{i % 6}", f"cat{i % 4}", f"skill-{i:03d}")
    os.makedirs(d, exist_ok=True)
    desc = " ".join(rnd.choice(words) for _ in range(24))
    body = "\n".join(" ".join(rnd.choice(words) for _ in range(14)) for _ in range(30))
    with open(os.path.join(d, "SKILL.md"), "w") as f:
        f.write(f"---\nname: skill-{i:03d}\ndescription: \"{desc}\"\nauthor: bench\n---\n# skill {i}\n\n{body}\n")
d = os.path.join(root, "team0", "cat0", "big-skill")
os.makedirs(d, exist_ok=True)
line = "A long line of instructions with <angle brackets> & ampersands, 中文说明也在这里。\n"
with open(os.path.join(d, "SKILL.md"), "w") as f:
    f.write("---\nname: big-skill\ndescription: a skill with a very long body\n---\n")
    f.write(line * (4 * 1024 * 1024 // len(line.encode()) + 10))
PY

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

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(freeport)
addr=127.0.0.1:$port
TOLVANE_GITLAB_BASE=$gitlab TOLVANE_GITLAB_PROJECT=Bench/skills TOLVANE_GITLAB_TOKEN=$token \
TOLVANE_AI_BASE=$gateway TOLVANE_AI_MODELS=hang-model TOLVANE_TRUST_PROXY=0 \
  "$build/tolvane" serve --addr "$addr" --db "$work/data/tolvane.db" --sync 1h 2>"$work/tolvane.log" &
pid=$!
pids+=($pid)
for _ in $(seq 1 600); do
  curl -s --noproxy '*' "http://$addr/api/status" | grep -q '"phase":"ready"' && break
  sleep 0.1
done
curl -s --noproxy '*' "http://$addr/api/status" | grep -q '"phase":"ready"' || {
  echo "service did not become ready"; tail -n 20 "$work/tolvane.log"; exit 1
}

rss() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status"; }
# Samples RSS every 100 ms into $work/peak until $work/sampling is removed.
sample_start() {
  echo 0 >"$work/peak"
  touch "$work/sampling"
  (
    peak=0
    while [ -e "$work/sampling" ]; do
      r=$(awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status")
      [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$work/peak"
      sleep 0.1
    done
  ) &
  sampler=$!
}
sample_stop() {
  rm -f "$work/sampling"
  wait "$sampler" 2>/dev/null || true
  cat "$work/peak"
}
attack() { python3 bench/attack.py "$port" "$@"; }
# The side probe shares the two cores with wrk and the attackers; run as root
# it gets a higher priority, so that its figures are the service's latency
# rather than the wait of a starved client (PROBE_NICE=0 measures it plain).
probe() {
  if [ "$(id -u)" = 0 ] && [ "${PROBE_NICE:-1}" != 0 ]; then
    nice -n -10 python3 bench/attack.py "$port" probe "$1"
  else
    python3 bench/attack.py "$port" probe "$1"
  fi
}
uid() { printf 'bench%027d' "$1"; }

echo "tolvane $(git rev-parse --short HEAD 2>/dev/null || echo '?') on $addr, $(nproc) cores"
echo "idle: RSS $(rss) MB; side status $(probe 200)"
idle_rss=$(rss)

combined() {
  local label=$1 round=$2
  sample_start
  attack hold 200 300 30 >"$work/hold.json" &
  local holder=$!
  local curls=()
  for ((i = 0; i < 50; i++)); do
    curl -s --noproxy '*' --max-time 120 -o /dev/null \
      -H "Cookie: tn_uid=$(uid $((round * 1000 + i)))" "http://$addr/api/explain?name=skill-$(printf %03d "$i")" &
    curls+=($!)
  done
  sleep 2
  wrk -t2 -c200 -d15s "http://$addr/api/status" >"$work/wrk.out" 2>&1 &
  local wrkpid=$!
  sleep 1
  local side
  side=$(probe 500)
  wait "$wrkpid"
  wait "$holder"
  local peak
  peak=$(sample_stop)
  echo "$label: side status $side"
  echo "    held connections: $(cat "$work/hold.json")"
  echo "    wrk on /api/status meanwhile: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") req/s; peak RSS $peak MB"
  kill "${curls[@]}" 2>/dev/null || true
  wait "${curls[@]}" 2>/dev/null || true
}
combined "combined attack, fresh process" 1
combined "combined attack, warm process" 2

sample_start
flood=$(attack flood 8 400000)
echo "header flood: $flood; peak RSS $(sample_stop) MB"

sample_start
readers=$(attack readers 100 "/api/skill?name=big-skill" 20)
echo "100 slow readers of a 4 MiB skill: $readers; peak RSS $(sample_stop) MB"

sleep 15
echo "after the attacks: RSS $(rss) MB (idle was $idle_rss MB), open fds $(ls "/proc/$pid/fd" | wc -l)"

# Beside nginx serving the same bytes.
www=$work/www
mkdir -p "$www"
visitor="Cookie: tn_uid=$(uid 424242)"
curl -s --noproxy '*' -H "$visitor" "http://$addr/api/index" -o "$www/index.json"
curl -s --noproxy '*' -H "$visitor" "http://$addr/api/index" -o "$www/index.json"
curl -s --noproxy '*' "http://$addr/api/status" -o "$www/status.json"
chmod -R a+rX "$work"
nport=$(freeport)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    default_type application/json;
  }
}
EOF
nginx -c "$work/nginx.conf" &
pids+=($!)
sleep 0.5
rps() { wrk -t2 -c50 -d5s "${@:2}" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
ns=$(rps "http://127.0.0.1:$nport/status.json")
ts=$(rps "http://$addr/api/status")
ni=$(rps "http://127.0.0.1:$nport/index.json")
ti=$(rps "http://$addr/api/index" -H "$visitor")
echo "index answer $(wc -c <"$www/index.json") bytes"
echo "/api/status: tolvane $ts req/s, nginx $ns req/s: $(ratio "$ts" "$ns")x (target 0.8)"
echo "/api/index:  tolvane $ti req/s, nginx $ni req/s: $(ratio "$ti" "$ni")x (target 0.3)"
