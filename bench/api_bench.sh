#!/usr/bin/env bash
# Catalog API throughput and search latency, by hand, on loopback only.
#
#   bench/api_bench.sh [BUILD_DIR]        (default: build)
#
# 1. Tolvane with an index of 500 skills beside nginx serving static files of
#    exactly the bytes of "/api/index" and "/api/status"; wrk runs of 5 s with
#    50 connections on 2 threads against each; prints requests/s and the ratio
#    Tolvane / nginx (targets: status >= 0.5, index >= 0.25).
# 2. bench/api_bench.cpp: "/api/search" over 5,000 skills of 4 KB bodies on
#    one connection; prints the median latency (target < 10 ms).
# Needs wrk, nginx, curl and python3 (apt-get install -y wrk nginx). Every
# process it starts is stopped again on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "api_bench: $tool is missing (apt-get install -y wrk nginx)" >&2; exit 2; }
done
for bin in tolvane gitlab_double; do
  [ -x "$build/$bin" ] || { echo "api_bench: build $build/$bin first (cmake --build $build --target tolvane gitlab_double)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tolvane-apibench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_repo DIR COUNT BODY_BYTES: team/category/skill folders with a SKILL.md
# each; descriptions and bodies drawn from a fixed vocabulary, seeded.
make_repo() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, count, body_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(42)
words = ("pdf report table chart export parse review deploy build test lint format "
         "database query cache queue worker config secret token release branch merge "
         "日志 报表 部署 测试 数据 接口 文档 图表 评审 发布 监控 告警").split()
for i in range(count):
    team, cat = f"team{i % 8}", f"cat{i % 5}"
    d = os.path.join(root, team, cat, f"skill-{i:05d}")
    os.makedirs(d, exist_ok=True)
    desc = " ".join(rnd.choice(words) for _ in range(20))
    body, line = [], []
    size = 0
    while size < body_bytes:
        w = rnd.choice(words)
        line.append(w)
        size += len(w.encode()) + 1
        if len(line) == 12:
            body.append(" ".join(line)); line = []
    body.append(" ".join(line))
    with open(os.path.join(d, "SKILL.md"), "w") as f:
        f.write(f"---\nname: skill-{i:05d}\ndescription: \"{desc}\"\nauthor: bench\n---\n# skill {i}\n\n" + "\n".join(body) + "\n")
PY
}

# start_service NAME REPO: GitLab stand-in + Tolvane; sets $url once ready.
start_service() {
  local name=$1 repo=$2 dir="$work/$1"
  mkdir -p "$dir"
  "$build/gitlab_double" --repo "$repo" --project RDQ-Demo/skills --token T --addr 127.0.0.1:0 >"$dir/gl.out" 2>"$dir/gl.err" &
  pids+=($!)
  local gl=""
  for _ in $(seq 1 200); do
    gl=$(head -n1 "$dir/gl.out" 2>/dev/null || true)
    [ -n "$gl" ] && break
    sleep 0.05
  done
  [ -n "$gl" ] || { echo "api_bench: GitLab stand-in did not start" >&2; cat "$dir/gl.err" >&2; exit 1; }
  local port
  port=$(freeport)
  TOLVANE_GITLAB_BASE="$gl" TOLVANE_GITLAB_PROJECT=RDQ-Demo/skills TOLVANE_GITLAB_TOKEN=T TOLVANE_TRUST_PROXY=0 \
    "$build/tolvane" serve --addr "127.0.0.1:$port" --db "$dir/tolvane.db" --sync 10m 2>"$dir/tolvane.log" &
  pids+=($!)
  url="http://127.0.0.1:$port"
  for _ in $(seq 1 3000); do
    if curl -s --noproxy '*' "$url/api/status" 2>/dev/null | grep -q '"phase":"ready"'; then
      echo "$name: ready at $url ($(curl -s --noproxy '*' "$url/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["skills"])') skills)"
      return
    fi
    sleep 0.1
  done
  echo "api_bench: $name never became ready" >&2
  tail -5 "$dir/tolvane.log" >&2
  exit 1
}

# rps URL [HEADER]: requests per second of a bounded wrk run.
rps() {
  local args=(-t2 -c50 -d5s)
  [ $# -gt 1 ] && args+=(-H "$2")
  wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

echo "== 1. throughput against nginx (500 skills) =="
make_repo "$work/repo500" 500 1200
start_service api500 "$work/repo500"
visitor="Cookie: tn_uid=bench0000000000000000000000000001"

www="$work/www"
mkdir -p "$www"
curl -s --noproxy '*' -H "$visitor" "$url/api/index" -o "$www/index.json"
curl -s --noproxy '*' "$url/api/status" -o "$www/status.json"
chmod -R a+rX "$work"
echo "index answer: $(wc -c <"$www/index.json") bytes"

nport=$(freeport)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    default_type "application/json; charset=utf-8";
  }
}
EOF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$nport/status.json" && break; sleep 0.05; done
cmp -s "$www/index.json" <(curl -s --noproxy '*' "http://127.0.0.1:$nport/index.json") || { echo "api_bench: nginx serves other bytes" >&2; exit 1; }

n_status=$(rps "http://127.0.0.1:$nport/status.json")
t_status=$(rps "$url/api/status")
n_index=$(rps "http://127.0.0.1:$nport/index.json")
t_index=$(rps "$url/api/index" "$visitor")
t_index_new=$(rps "$url/api/index")
printf '%-34s %12s %12s %8s\n' "" "tolvane r/s" "nginx r/s" "ratio"
printf '%-34s %12s %12s %8s   (target >= 0.50)\n' "/api/status" "$t_status" "$n_status" "$(ratio "$t_status" "$n_status")"
printf '%-34s %12s %12s %8s   (target >= 0.25)\n' "/api/index (returning visitor)" "$t_index" "$n_index" "$(ratio "$t_index" "$n_index")"
printf '%-34s %12s %12s %8s\n' "/api/index (no cookie, new uid)" "$t_index_new" "$n_index" "$(ratio "$t_index_new" "$n_index")"

echo
echo "== 2. search latency (5,000 skills, 4 KB bodies) =="
# A real sync cannot mirror 5,000 skills (GitLab's tree listing stops at 5,000
# entries), so this part publishes a generated cache directory in process.
if [ -x "$build/api_bench" ]; then
  "$build/api_bench" 5000 4096 200
else
  echo "build $build/api_bench for this part (cmake --build $build --target api_bench)"
fi
