#!/usr/bin/env bash
# The relay program as a client meets it, beside a plain reverse proxy, in
# one run: one fake upstream (a minimal C++ server answering a whole chat
# completion) called directly, through nginx (Debian's, started here as a
# child process) and through the relay's cloud-user entry as whole, billed
# calls; with the connector program built, also through the connector's
# managed road (sealed, over a distribution channel of the relay). Servers
# run on SERVER_CPUS, the upstream on UPSTREAM_CPUS, wrk on CLIENT_CPUS.
# Prints the table (p50 at 32 connections, calls per second, server CPU per
# call), then the goals: relay CPU per call, the same for a caller with
# OWN_ROWS audit rows of its own today, calls per second at 64 clients with
# every answer 200 and as many audit rows as debits, the p50 the relay and
# the connector add at one client, and the relay's pread64 and fdatasync
# calls per call (strace). Loopback only; every step is bounded in time and
# everything started here is stopped at the end. Exit status 1 when a goal
# is missed.
#
#   bench/relay/whole_relay.sh [build-dir]    (default: build/relay-bench)
# Environment: DURATION (10, seconds per measurement), OWN_ROWS (100000),
# SERVER_CPUS (0,1), UPSTREAM_CPUS (4,5), CLIENT_CPUS (2,3).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build/relay-bench}" && pwd)"
duration="${DURATION:-10}"
own_rows="${OWN_ROWS:-100000}"
server_cpus="${SERVER_CPUS:-0,1}"
upstream_cpus="${UPSTREAM_CPUS:-4,5}"
client_cpus="${CLIENT_CPUS:-2,3}"

relay_program="$build/relay/http/tessaron-relay"
connector_program="$build/connector/tessaron-connector"
upstream_program="$build/bench/http/minimal_beast_server"
seed_program="$build/bench/relay/relay_bench_seed"
for p in "$relay_program" "$upstream_program" "$seed_program"; do
  if [ ! -x "$p" ]; then
    echo "missing $p (bench/relay/run.sh builds it)" >&2
    exit 2
  fi
done
for tool in nginx wrk taskset strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 2; }
done
nginx_program="$(command -v nginx)"

work="$(mktemp -d)"
# shellcheck source=started.sh
. "$here/started.sh"

tenant="bench-tenant"
token="bench-cloud-user-token"
admin_token="bench-admin-token-0123456789abcdef"
upstream_key="bench-upstream-key"
body='{"messages":[{"role":"user","content":"bench"}]}'

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
local bearer = os.getenv("BENCH_BEARER")
if bearer ~= nil and bearer ~= "" then wrk.headers["Authorization"] = "Bearer " .. bearer end
EOF

# A free loopback port, for the programs that must be told one.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_http() {  # url
  for _ in $(seq 600); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  return 1
}

# CPU ticks (user and system) of the processes and their children now.
cpu_ticks() {
  local total=0 pid child
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      total=$((total + $(awk '{print $14 + $15}' "/proc/$child/stat")))
    done
  done
  echo "$total"
}

# "p50_ms calls_per_s answers non_2xx" of one wrk run over $2 connections
# for $3 seconds against $1; BENCH_BEARER names the bearer.
run_wrk() {
  local threads=2
  [ "$2" -lt 2 ] && threads=1
  taskset -c "$client_cpus" wrk -t"$threads" -c"$2" -d"$3"s --latency -s "$work/post.lua" "$1" |
    awk 'function ms(v) {
           if (v ~ /us$/) return v / 1000;
           if (v ~ /ms$/) return v + 0;
           if (v ~ /s$/) return v * 1000;
           return v + 0 }
         /^ +50%/ {p50=ms($2)} /Requests\/sec/ {rps=$2} /requests in/ {n=$1}
         /Non-2xx/ {bad=$NF}
         END {printf "%.3f %.1f %d %d\n", p50, rps, n, (bad == "" ? 0 : bad)}'
}

# "p50_ms calls_per_s cpu_us_per_call non_2xx" for $1 at 32 connections,
# CPU counted over the processes $2 (space-separated).
measure() {
  local url="$1" procs="$2" ticks before after p50 rps n bad
  ticks="$(getconf CLK_TCK)"
  run_wrk "$url" 32 2 >/dev/null  # warm up
  # shellcheck disable=SC2086
  before="$(cpu_ticks $procs)"
  read -r p50 rps n bad <<<"$(run_wrk "$url" 32 "$duration")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $procs)"
  awk -v b="$before" -v a="$after" -v t="$ticks" -v n="$n" -v p="$p50" -v r="$rps" -v bad="$bad" \
    'BEGIN {printf "%.2f %.0f %.1f %d\n", p, r, (a - b) * 1000000 / t / (n > 0 ? n : 1), bad}'
}

# --- The fake upstream, nginx, the relay ---

taskset -c "$upstream_cpus" "$upstream_program" --chat 1 --io-threads 2 >"$work/upstream.log" &
pids+=($!)
upstream_pid=$!
upstream_port="$(wait_for_line "$work/upstream.log" '^port=([0-9]+)')"
upstream_url="http://127.0.0.1:$upstream_port"

nginx_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream fake { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
taskset -c "$server_cpus" "$nginx_program" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr \
  2>"$work/nginx.log" &
pids+=($!)
nginx_pid=$!
wait_for_http "http://127.0.0.1:$nginx_port/"

# Starts the relay on database $1 (seeded with $2 own rows of the caller);
# sets relay_pid and relay_port.
start_relay() {
  local db="$1" rows="$2" log="$1.log"
  "$seed_program" --database "$db" --tenant "$tenant" --token "$token" --own-rows "$rows"
  env -i PATH="$PATH" HOME="$work" \
    RELAY_ENVIRONMENT=development RELAY_HOST=127.0.0.1 RELAY_PORT=0 \
    RELAY_DATABASE_PATH="$db" RELAY_BOOTSTRAP_TENANT_ID="$tenant" \
    RELAY_BOOTSTRAP_VENDOR_TOKEN="$token" RELAY_ADMIN_TOKEN="$admin_token" \
    RELAY_UPSTREAM_BASE_URL="$upstream_url/v1" RELAY_UPSTREAM_API_KEY="$upstream_key" \
    RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE=0 RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE=0 \
    RELAY_DEFAULT_DAILY_TOKEN_BUDGET=1000000000000000 RELAY_OPEN_CHANNEL_ACCOUNT_BINDING=true \
    RELAY_MODEL_DETECTION_SCHEDULER_ENABLED=false RELAY_ENABLE_ACCESS_LOG=false \
    taskset -c "$server_cpus" "$relay_program" >"$log" 2>"$log.err" &
  pids+=($!)
  relay_pid=$!
  relay_port="$(wait_for_line "$log" 'listening on http://127\.0\.0\.1:([0-9]+)')"
}

start_relay "$work/fresh.sqlite3" 0
fresh_pid=$relay_pid
fresh_port=$relay_port
relay_url="http://127.0.0.1:$fresh_port"

# The connector's managed road: a distribution channel of the relay, made
# after the relay's start so it has no model route and its calls go to the
# relay's own upstream, and the connector signed in as the caller.
connector_row=""
if [ -x "$connector_program" ]; then
  channel_key="$(curl -s -X POST "$relay_url/v1/admin/channels" \
    -H "Authorization: Bearer $admin_token" -H 'Content-Type: application/json' \
    -d '{"display_name":"bench"}' |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("channel_key", ""))')"
  connector_port="$(free_port)"
  mkdir -p "$work/connector"
  (cd "$work/connector" && exec env -i PATH="$PATH" HOME="$work/connector" \
    SECURE_CONNECTOR_HOST=127.0.0.1 SECURE_CONNECTOR_PORT="$connector_port" \
    SECURE_CONNECTOR_GATEWAY_BASE_URL="$relay_url" \
    SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL="$relay_url/v1/distribution" \
    SECURE_CONNECTOR_DISTRIBUTOR_API_KEY="$channel_key" \
    SECURE_CONNECTOR_ACCOUNT_ID="$tenant" SECURE_CONNECTOR_ACCOUNT_TOKEN="$token" \
    SECURE_CONNECTOR_STATE_PATH="$work/connector/state.json" \
    taskset -c "$server_cpus" "$connector_program" >"$work/connector.log" 2>&1) &
  pids+=($!)
  connector_pid=$!
  wait_for_http "http://127.0.0.1:$connector_port/health"
fi

# --- The table ---

read -r d_p50 d_rps d_cpu d_bad <<<"$(measure "$upstream_url/v1/chat/completions" "$upstream_pid")"
read -r n_p50 n_rps n_cpu n_bad <<<"$(measure "http://127.0.0.1:$nginx_port/v1/chat/completions" \
  "$nginx_pid")"
export BENCH_BEARER="$token"
read -r r_p50 r_rps r_cpu r_bad <<<"$(measure "$relay_url/v1/user/chat/completions" "$fresh_pid")"
unset BENCH_BEARER
if [ -n "${connector_pid:-}" ]; then
  before_relay="$(cpu_ticks "$fresh_pid")"
  read -r c_p50 c_rps c_cpu c_bad <<<"$(measure "http://127.0.0.1:$connector_port/v1/chat/completions" \
    "$connector_pid")"
  after_relay="$(cpu_ticks "$fresh_pid")"
  # The relay's share over the same calls (warm-up included, so an upper
  # bound).
  c_relay_cpu="$(awk -v b="$before_relay" -v a="$after_relay" -v t="$(getconf CLK_TCK)" \
    -v n="$(awk -v r="$c_rps" -v d="$duration" 'BEGIN {print r * d}')" \
    'BEGIN {printf "%.1f", (a - b) * 1000000 / t / (n > 0 ? n : 1)}')"
  connector_row="$(printf '| connector -> relay, sealed, whole | %s ms | %s | %s us + %s us (connector + relay) |' \
    "$c_p50" "$c_rps" "$c_cpu" "$c_relay_cpu")"
fi

echo "== one whole chat call, 32 keep-alive connections, ${duration} s each (servers on $server_cpus)"
echo "| path | p50 at 32 connections | calls/s | CPU per call |"
echo "|---|---|---|---|"
printf '| upstream directly | %s ms | %s | %s us (upstream) |\n' "$d_p50" "$d_rps" "$d_cpu"
printf '| through an nginx reverse proxy | %s ms | %s | %s us (nginx) |\n' "$n_p50" "$n_rps" "$n_cpu"
printf '| relay cloud-user entry, whole | %s ms | %s | %s us (relay) |\n' "$r_p50" "$r_rps" "$r_cpu"
[ -n "$connector_row" ] && echo "$connector_row"
bad_total=$((d_bad + n_bad + r_bad + ${c_bad:-0}))

# --- The goals ---

status=0
verdict() {  # label value limit comparison(le|ge)
  local ok
  ok="$(awk -v v="$2" -v l="$3" -v c="$4" 'BEGIN {print (c == "le" ? v <= l : v >= l) ? "ok" : "EXCEEDED"}')"
  echo "$1: $2 (limit $([ "$4" = le ] && echo "<=" || echo ">=") $3) $ok"
  [ "$ok" = ok ] || status=1
}

echo "== goals"
relay_ms="$(awk -v c="$r_cpu" 'BEGIN {printf "%.3f", c / 1000}')"
verdict "relay CPU per billed whole cloud-user call, ms" "$relay_ms" 2 le
verdict "answers other than 200 in the table's runs" "$bad_total" 0 le

start_relay "$work/own.sqlite3" "$own_rows"
own_pid=$relay_pid
export BENCH_BEARER="$token"
read -r o_p50 o_rps o_cpu o_bad <<<"$(measure "http://127.0.0.1:$relay_port/v1/user/chat/completions" \
  "$own_pid")"
echo "caller with $own_rows rows of its own today: p50 $o_p50 ms, $o_rps calls/s, $o_cpu us CPU per call"
verdict "relay CPU per call, $own_rows own rows / fresh caller" \
  "$(awk -v o="$o_cpu" -v f="$r_cpu" 'BEGIN {printf "%.3f", o / f}')" 1.2 le
kill "$own_pid"
wait "$own_pid" 2>/dev/null || true

# 64 clients on the relay's two cores: every answer 200, and each call the
# relay finished has its audit row and its one debit.
read -r s_p50 s_rps s_n s_bad <<<"$(run_wrk "$relay_url/v1/user/chat/completions" 64 "$duration")"
sleep 1
read -r audit debits twice <<<"$(python3 - "$work/fresh.sqlite3" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
audit = db.execute("SELECT COUNT(*) FROM audit_events").fetchone()[0]
debits = db.execute("SELECT COUNT(DISTINCT request_id) FROM credit_ledger WHERE entry_type = 'usage_debit'").fetchone()[0]
twice = db.execute("SELECT COUNT(*) FROM (SELECT request_id FROM credit_ledger WHERE entry_type = 'usage_debit' GROUP BY request_id HAVING COUNT(*) > 1)").fetchone()[0]
print(audit, debits, twice)
EOF
)"
echo "64 clients: $s_rps calls/s, $s_n answered, $s_bad not 200; audit rows $audit, debited calls $debits, debited twice $twice"
verdict "billed calls/s at 64 clients" "$s_rps" 500 ge
verdict "answers other than 200 at 64 clients" "$s_bad" 0 le
verdict "audit rows without their one debit" "$((audit - debits + twice))" 0 le
unset BENCH_BEARER

# One client: what the relay (and the connector) add to the direct call.
read -r d1 _ <<<"$(run_wrk "$upstream_url/v1/chat/completions" 1 "$duration")"
export BENCH_BEARER="$token"
read -r r1 _ <<<"$(run_wrk "$relay_url/v1/user/chat/completions" 1 "$duration")"
unset BENCH_BEARER
verdict "relay p50 over the direct call at 1 client, ms" \
  "$(awk -v r="$r1" -v d="$d1" 'BEGIN {printf "%.3f", r - d}')" 3 le
if [ -n "${connector_pid:-}" ]; then
  read -r c1 _ <<<"$(run_wrk "http://127.0.0.1:$connector_port/v1/chat/completions" 1 "$duration")"
  verdict "connector p50 over the relay at 1 client, ms" \
    "$(awk -v c="$c1" -v r="$r1" 'BEGIN {printf "%.3f", c - r}')" 1 le
fi

# System calls per call (strace slows the relay down; only the counts are
# read).
export BENCH_BEARER="$token"
strace -c -f -q -e trace=pread64,fdatasync,fsync -o "$work/strace.txt" -p "$fresh_pid" &
strace_pid=$!
sleep 1
read -r _ _ t_n _ <<<"$(run_wrk "$relay_url/v1/user/chat/completions" 32 "$duration")"
sleep 1
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
unset BENCH_BEARER
awk -v n="$t_n" '$NF == "pread64" || $NF == "fdatasync" || $NF == "fsync" {
       printf "relay %s per call: %.2f\n", $NF, $4 / (n > 0 ? n : 1) }' "$work/strace.txt"
fdatasyncs="$(awk -v n="$t_n" '$NF == "fdatasync" {printf "%.2f", $4 / (n > 0 ? n : 1)}' \
  "$work/strace.txt")"
verdict "relay fdatasyncs per whole cloud-user call" "${fdatasyncs:-0}" 3 le

# The same count on the sealed entry, the connector's road into the relay.
if [ -n "${connector_pid:-}" ]; then
  strace -c -f -q -e trace=fdatasync,fsync -o "$work/strace-sealed.txt" -p "$fresh_pid" &
  strace_pid=$!
  sleep 1
  read -r _ _ t_n _ <<<"$(run_wrk "http://127.0.0.1:$connector_port/v1/chat/completions" 32 \
    "$duration")"
  sleep 1
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  fdatasyncs="$(awk -v n="$t_n" '$NF == "fdatasync" {printf "%.2f", $4 / (n > 0 ? n : 1)}' \
    "$work/strace-sealed.txt")"
  verdict "relay fdatasyncs per sealed call (connector road)" "${fdatasyncs:-0}" 3 le
fi
exit "$status"
