#!/usr/bin/env bash
# Soak run, by hand only (not part of CI), loopback only: mixed traffic for
# SOAK_SECONDS (default 600) against `tolvane serve --sync 10s`, with GitLab and
# the model gateway played by the doubles. Samples resident memory, threads
# and open descriptors of the service after one minute and at the end, and
# checks that no tolvane-* temporary file is left behind. Exits non-zero when
# a file is left, the service died, or it logged a failure inside a handler.
#
#   bench/soak.sh                  # SOAK_SECONDS=600 SOAK_WORKERS=4
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${SOAK_SECONDS:-600}
workers=${SOAK_WORKERS:-4}
build=${BUILD_DIR:-build-rel}

source bench/common.sh soak
mkdir -p "$work/tmp"

# The sample skills, as a git repository so history and bylines are loaded
# on every sync as in production.
repo=$work/repo
mkdir -p "$repo"
cp -a examples/skills/. "$repo/"
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" -c user.name=soak -c user.email=soak@example.invalid commit -q -m "skills"

token=$(openssl rand -hex 16)
"$build/gitlab_double" --repo "$repo" --project Soak/skills --token "$token" --addr 127.0.0.1:0 \
  >"$work/gitlab.out" 2>"$work/gitlab.err" &
pids+=($!)
"$build/chat_double" --port 0 >"$work/chat.out" 2>"$work/chat.err" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/gitlab.out" ] && [ -s "$work/chat.out" ] && break
  sleep 0.1
done
gitlab=$(head -n 1 "$work/gitlab.out")
gateway=$(grep -o 'http://127.0.0.1:[0-9]*/v1' "$work/chat.out" | head -n 1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
TMPDIR=$work/tmp TOLVANE_GITLAB_BASE=$gitlab TOLVANE_GITLAB_PROJECT=Soak/skills TOLVANE_GITLAB_TOKEN=$token \
TOLVANE_AI_BASE=$gateway TOLVANE_AI_MODELS=m1 TOLVANE_TRUST_PROXY=0 \
  "$build/tolvane" serve --addr "127.0.0.1:$port" --db "$work/data/tolvane.db" --sync 10s 2>"$work/tolvane.log" &
svc=$!
pids+=($svc)
for _ in $(seq 1 600); do
  curl -s --noproxy '*' "$base/api/status" | grep -q '"phase":"ready"' && break
  sleep 0.1
done
mapfile -t names < <(curl -s --noproxy '*' "$base/api/index" | python3 -c '
import json, sys
for s in json.load(sys.stdin)["index"]["skills"]:
    print(s["name"])')
mapfile -t rels < <(curl -s --noproxy '*' "$base/api/index" | python3 -c '
import json, sys
for s in json.load(sys.stdin)["index"]["skills"]:
    print(s["rel"])')
[ "${#names[@]}" -gt 0 ] || { echo "service has no skills"; tail -n 20 "$work/tolvane.log"; exit 1; }

sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$svc/status")
  fds=$(ls "/proc/$svc/fd" | wc -l)
  echo "$rss $threads $fds"
}

# One visitor per worker and round, so the per-visitor cooldowns let the
# costly requests through now and then.
worker() {
  local w=$1 end=$2 n=0 uid name k
  local c=(curl -s --noproxy '*' --max-time 60 -o /dev/null -w '%{http_code}\n')
  while [ "$(date +%s)" -lt "$end" ]; do
    n=$((n + 1))
    uid=$(printf 'soak%02d%026d' "$w" "$n")
    k=$(((n * 7 + w) % ${#names[@]}))
    name=${names[$k]}
    "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/"
    "${c[@]}" "$base/api/status"
    "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/index"
    "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/search?q=$(printf 'pdf\ngit\ntest\n%s' "${name:0:4}" | sed -n "$((n % 4 + 1))p")"
    "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/skill?name=$name"
    "${c[@]}" -H "Cookie: tn_uid=$uid" -X POST --data-urlencode "rel=${rels[$k]}" "$base/api/star"
    "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/dl/$name.zip"
    if ((n % 5 == 0)); then
      "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/explain?name=$name&again=1"
      "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/ask?q=pdf"
      "${c[@]}" -H "Cookie: tn_uid=$uid" -X POST --data-urlencode "flow=每周把测试日志整理成一页摘要发给组里的人" "$base/api/advise"
      "${c[@]}" -H "Cookie: tn_uid=$uid" "$base/api/wishes"
    fi
  done >"$work/codes-$w.txt"
}

start=$(date +%s)
end=$((start + secs))
for ((w = 0; w < workers; w++)); do
  worker "$w" "$end" &
  pids+=($!)
done
sleep $((secs < 60 ? secs / 2 : 60))
early=$(sample)
early_at=$(($(date +%s) - start))
# One line a minute in between, so a slow climb shows as a trend.
echo "  at ${early_at}s: RSS, threads, fds: $early"
next=$((start + 120))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep 1
  if [ "$(date +%s)" -ge "$next" ] && [ "$next" -lt "$end" ]; then
    echo "  at $((next - start))s: RSS, threads, fds: $(sample)"
    next=$((next + 60))
  fi
done
sleep 2
late=$(sample)
late_at=$(($(date +%s) - start))

requests=$(cat "$work"/codes-*.txt | wc -l)
failed=$(cat "$work"/codes-*.txt | grep -cv '^[23]' || true)
left=$(find "$work/tmp" -maxdepth 1 -name 'tolvane-*' | wc -l)
panics=$(grep -c 'panic' "$work/tolvane.log" || true)
sync_fail=$(grep -c '同步失败' "$work/tolvane.log" || true)

read -r rss1 thr1 fd1 <<<"$early"
read -r rss2 thr2 fd2 <<<"$late"
echo "soak ${secs}s, $workers workers, ${#names[@]} skills, sync every 10s"
echo "requests: $requests, answers other than 2xx/3xx: $failed (404/502 of downloads and cooldown refusals included)"
echo "at ${early_at}s: RSS ${rss1} kB, threads $thr1, fds $fd1"
echo "at ${late_at}s: RSS ${rss2} kB, threads $thr2, fds $fd2"
echo "RSS growth: $((rss2 - rss1)) kB, fd growth: $((fd2 - fd1))"
echo "tolvane-* files left in the temp dir: $left; handler failures logged: $panics; failed syncs: $sync_fail"
grep -h . "$work"/codes-*.txt | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/  status /'
kill -0 "$svc" 2>/dev/null || { echo "service died"; exit 1; }
[ "$left" -eq 0 ] && [ "$panics" -eq 0 ]
