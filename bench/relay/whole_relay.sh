#!/usr/bin/env bash
# The relay program as a client meets it, beside a plain reverse proxy and
# an AI gateway for Node, in one run: one fake upstream (a minimal C++
# server answering a whole chat completion) called directly, through nginx
# (Debian's, started here as a child process), through the Node gateway
# (npm's @portkey-ai/gateway, no billing and no audit, installed into a
# cache outside the checkout when missing) and through the relay's
# cloud-user entry as whole, billed calls, once with rate limits at 10^8 a
# minute and once with them off; with the connector program built, also
# through the connector's managed road (sealed, over a distribution channel
# of the relay with its limits on). Servers run on SERVER_CPUS, the
# upstream on UPSTREAM_CPUS, wrk on CLIENT_CPUS.
# Prints the table (p50 at 1 and 32 connections, calls per second at 32 and
# 64, server CPU per call), then the goals: relay CPU per call against the
# gateway's and with limits on against off, the same for a caller with
# OWN_ROWS audit rows of its own today, calls per second at 64 clients
# against the gateway's with every answer 200 and as many audit rows as
# debits, the p50 and CPU the relay and the connector add at one client,
# and the relay's pread64 and durable syncs per call (strace) at 32
# connections and at one client, the bound on the latter; after the
# table, the relay's thread switches per call. A streamed row beside the
# relay's whole one: the same billed call with `"stream": true` at 32
# connections on a relay of its own (every answer 200 and ending in
# `[DONE]`), its relay CPU per call against the whole call's. Loopback
# only; every step is bounded in time and everything started here is
# stopped at the end. Exit status 1 when a goal is missed.
#
#   bench/relay/whole_relay.sh [build-dir]    (default: build/relay-bench)
# Environment: DURATION (10, seconds per measurement), OWN_ROWS (100000),
# SERVER_CPUS (0,1), UPSTREAM_CPUS (4,5), CLIENT_CPUS (2,3),
# GATEWAY_CACHE (${XDG_CACHE_HOME:-$HOME/.cache}/tessaron-bench/portkey),
# ROWS (all; "connector": only the relay row with limits on and the
# connector's row, and the connector's goals; "relay": only the relay's
# whole and streamed calls at 32 connections, limits on, and their goal;
# "own": only the caller with OWN_ROWS rows of its own, and how many of
# them the relay had still to take in when it stopped; each for a short
# run).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build/relay-bench}" && pwd)"
duration="${DURATION:-10}"
own_rows="${OWN_ROWS:-100000}"
server_cpus="${SERVER_CPUS:-0,1}"
upstream_cpus="${UPSTREAM_CPUS:-4,5}"
client_cpus="${CLIENT_CPUS:-2,3}"
gateway_cache="${GATEWAY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaron-bench/portkey}"
gateway_package="@portkey-ai/gateway"
gateway_version="1.15.2"
rows="${ROWS:-all}"
case "$rows" in
  all | connector | relay | own) ;;
  *) echo "ROWS is all, connector, relay or own, not $rows" >&2; exit 2 ;;
esac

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
tools=(wrk taskset)
[ "$rows" = relay ] || [ "$rows" = own ] || tools+=(nginx strace ss)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 2; }
done
if [ "$rows" = all ]; then
  for tool in node npm; do
    command -v "$tool" >/dev/null ||
      { echo "missing $tool (scripts/setup and scripts/setup --node-packages install it)" >&2; exit 2; }
  done
  nginx_program="$(command -v nginx)"
fi

work="$(mktemp -d)"
# shellcheck source=started.sh
. "$here/started.sh"

tenant="bench-tenant"
token="bench-cloud-user-token"
admin_token="bench-admin-token-0123456789abcdef"
upstream_key="bench-upstream-key"
body='{"messages":[{"role":"user","content":"bench"}]}'
stream_body='{"messages":[{"role":"user","content":"bench"}],"stream":true}'
# Rate limits per minute of the relay that has them on: far above what a
# run can reach, so every call pays for its windows and none is refused.
limit_on=100000000

# BENCH_HEADERS adds headers, "Name: value" pairs joined by "|".
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
local bearer = os.getenv("BENCH_BEARER")
if bearer ~= nil and bearer ~= "" then wrk.headers["Authorization"] = "Bearer " .. bearer end
local extra = os.getenv("BENCH_HEADERS")
if extra ~= nil then
  for name, value in string.gmatch(extra, "([^:|]+):%s*([^|]*)") do wrk.headers[name] = value end
end
EOF
# The streamed call: an answer of 200 that does not end the stream counts
# as bad ("Unfinished" beside wrk's Non-2xx).
cat >"$work/stream.lua" <<EOF
wrk.method = "POST"
wrk.body = '$stream_body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_BEARER")
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) unfinished = 0 end
function response(status, headers, body)
  if status == 200 and body:sub(-14) ~= "data: [DONE]\n\n" then unfinished = unfinished + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do n = n + thread:get("unfinished") end
  io.write(string.format("Unfinished: %d\n", n))
end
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

# Thread switches (voluntary and not) of the processes' threads now.
switches() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

# Microseconds of CPU per call: ticks from $1 to $2 over $3 calls.
per_call_us() {
  awk -v b="$1" -v a="$2" -v n="$3" -v t="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (a - b) * 1000000 / t / (n > 0 ? n : 1)}'
}

# "p50_ms calls_per_s answers bad" of one wrk run over $2 connections for
# $3 seconds against $1 with the script $4 (post.lua); BENCH_BEARER names
# the bearer.
run_wrk() {
  local threads=2
  [ "$2" -lt 2 ] && threads=1
  taskset -c "$client_cpus" wrk -t"$threads" -c"$2" -d"$3"s --latency -s "${4:-$work/post.lua}" "$1" |
    awk 'function ms(v) {
           if (v ~ /us$/) return v / 1000;
           if (v ~ /ms$/) return v + 0;
           if (v ~ /s$/) return v * 1000;
           return v + 0 }
         /^ +50%/ {p50=ms($2)} /Requests\/sec/ {rps=$2} /requests in/ {n=$1}
         /Non-2xx/ {bad += $NF} /^Unfinished:/ {bad += $2}
         END {printf "%.3f %.1f %d %d\n", p50, rps, n, bad}'
}

# "p50_ms calls_per_s cpu_us_per_call bad" for $1 at 32 connections, CPU
# counted over the processes $2 (space-separated), with the wrk script $3.
measure() {
  local url="$1" procs="$2" script="${3:-$work/post.lua}" before after p50 rps n bad
  run_wrk "$url" 32 2 "$script" >/dev/null  # warm up
  # shellcheck disable=SC2086
  before="$(cpu_ticks $procs)"
  read -r p50 rps n bad <<<"$(run_wrk "$url" 32 "$duration" "$script")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $procs)"
  echo "$p50 $rps $(per_call_us "$before" "$after" "$n") $bad"
}

# One row of the table for $1: one client, 32 connections, then 64, with
# CPU per call counted over the processes $2 (space-separated) at one
# client and at 32, and over the processes $3 (those behind the first, if
# any) at 32, and the thread switches of $2 per call at 32. Prints
# "p50_at_1 cpu_at_1 p50_at_32 rps_at_32 cpu_at_32 behind_cpu_at_32
# rps_at_64 non_2xx switches_at_32".
measure_row() {
  local url="$1" procs="$2" behind="${3:-}" before after behind_before behind_after
  local p1 n1 bad1 p32 r32 n32 bad32 r64 bad64 cpu1 cpu32 behind32 s_before s_after
  run_wrk "$url" 32 2 >/dev/null  # warm up
  # shellcheck disable=SC2086
  before="$(cpu_ticks $procs)"
  read -r p1 _ n1 bad1 <<<"$(run_wrk "$url" 1 "$duration")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $procs)"
  cpu1="$(per_call_us "$before" "$after" "$n1")"
  # shellcheck disable=SC2086
  before="$(cpu_ticks $procs)"
  # shellcheck disable=SC2086
  behind_before="$(cpu_ticks $behind)"
  # shellcheck disable=SC2086
  s_before="$(switches $procs)"
  read -r p32 r32 n32 bad32 <<<"$(run_wrk "$url" 32 "$duration")"
  # shellcheck disable=SC2086
  s_after="$(switches $procs)"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $procs)"
  # shellcheck disable=SC2086
  behind_after="$(cpu_ticks $behind)"
  cpu32="$(per_call_us "$before" "$after" "$n32")"
  behind32="$(per_call_us "$behind_before" "$behind_after" "$n32")"
  read -r _ r64 _ bad64 <<<"$(run_wrk "$url" 64 "$duration")"
  echo "$p1 $cpu1 $p32 $r32 $cpu32 $behind32 $r64 $((bad1 + bad32 + bad64))" \
    "$(awk -v a="$s_after" -v b="$s_before" -v n="$n32" 'BEGIN {printf "%.1f", (a - b) / (n > 0 ? n : 1)}')"
}

status=0
verdict() {  # label value limit comparison(le|ge|gt)
  local ok sign
  ok="$(awk -v v="$2" -v l="$3" -v c="$4" \
    'BEGIN {print (c == "le" ? v <= l : c == "ge" ? v >= l : v > l) ? "ok" : "EXCEEDED"}')"
  case "$4" in le) sign="<=" ;; ge) sign=">=" ;; *) sign=">" ;; esac
  echo "$1: $2 (limit $sign $3) $ok"
  [ "$ok" = ok ] || status=1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / (b > 0 ? b : 1)}'; }
stream_goal() {  # stream_cpu whole_cpu
  verdict "relay CPU per streamed call / per whole call, at 32" "$(ratio "$1" "$2")" 1.5 le
}

# Starts a relay on database $1 (seeded with $2 own rows of the caller)
# with the source and account chat windows at $3 calls a minute (0: off);
# sets relay_pid and relay_port.
start_relay() {
  local db="$1" rows="$2" limit="$3" log="$1.log"
  "$seed_program" --database "$db" --tenant "$tenant" --token "$token" --own-rows "$rows"
  env -i PATH="$PATH" HOME="$work" \
    RELAY_ENVIRONMENT=development RELAY_HOST=127.0.0.1 RELAY_PORT=0 \
    RELAY_DATABASE_PATH="$db" RELAY_BOOTSTRAP_TENANT_ID="$tenant" \
    RELAY_BOOTSTRAP_VENDOR_TOKEN="$token" RELAY_ADMIN_TOKEN="$admin_token" \
    RELAY_UPSTREAM_BASE_URL="$upstream_url/v1" RELAY_UPSTREAM_API_KEY="$upstream_key" \
    RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE="$limit" RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE="$limit" \
    RELAY_DEFAULT_DAILY_TOKEN_BUDGET=1000000000000000 RELAY_OPEN_CHANNEL_ACCOUNT_BINDING=true \
    RELAY_MODEL_DETECTION_SCHEDULER_ENABLED=false RELAY_ENABLE_ACCESS_LOG=false \
    taskset -c "$server_cpus" "$relay_program" >"$log" 2>"$log.err" &
  pids+=($!)
  relay_pid=$!
  relay_port="$(wait_for_line "$log" 'listening on http://127\.0\.0\.1:([0-9]+)')"
}

# The caller with $own_rows rows of its own today, stored as another
# program stores them before the relay starts: measured at 32 connections
# (sets o_p50 o_rps o_cpu o_bad), then the rows the relay had not taken in
# yet when it stopped.
own_rows_step() {
  local left failures
  start_relay "$work/own.sqlite3" "$own_rows" "$limit_on"
  own_pid=$relay_pid
  export BENCH_BEARER="$token"
  read -r o_p50 o_rps o_cpu o_bad <<<"$(measure \
    "http://127.0.0.1:$relay_port/v1/user/chat/completions" "$own_pid")"
  echo "caller with $own_rows rows of its own today: p50 $o_p50 ms, $o_rps calls/s, $o_cpu us CPU per call"
  kill "$own_pid"
  wait "$own_pid" 2>/dev/null || true
  left="$(python3 - "$work/own.sqlite3" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
print(db.execute("SELECT COUNT(*) FROM audit_events WHERE rowid > "
                 "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1)").fetchone()[0])
EOF
)"
  failures="$(cat "$work/own.sqlite3.log" "$work/own.sqlite3.log.err" | grep -c audit_intake_failed || true)"
  echo "that caller's rows not taken in when the relay stopped: $left; failed take-in chunks: $failures"
}

# --- The fake upstream, nginx, the Node gateway, the relays ---

taskset -c "$upstream_cpus" "$upstream_program" --chat 1 --io-threads 2 >"$work/upstream.log" &
pids+=($!)
upstream_pid=$!
upstream_port="$(wait_for_line "$work/upstream.log" '^port=([0-9]+)')"
upstream_url="http://127.0.0.1:$upstream_port"

# The short run: the relay's whole and streamed calls, one after the other
# on one relay.
if [ "$rows" = relay ]; then
  start_relay "$work/fresh.sqlite3" 0 "$limit_on"
  export BENCH_BEARER="$token"
  relay_url="http://127.0.0.1:$relay_port"
  read -r r_p50 r_rps r_cpu r_bad <<<"$(measure "$relay_url/v1/user/chat/completions" "$relay_pid")"
  read -r s_p50 s_rps s_cpu s_bad <<<"$(measure "$relay_url/v1/user/chat/completions" "$relay_pid" \
    "$work/stream.lua")"
  echo "== the relay's cloud-user entry, rate limits at 10^8/min, 32 connections, ${duration} s each"
  echo "whole: p50 $r_p50 ms, $r_rps calls/s, $r_cpu us CPU per call"
  echo "streamed: p50 $s_p50 ms, $s_rps calls/s, $s_cpu us CPU per call"
  echo "== goals"
  stream_goal "$s_cpu" "$r_cpu"
  verdict "answers other than 200 with a finished stream" "$((r_bad + s_bad))" 0 le
  exit "$status"
fi

# The short run of the caller with rows of its own: that step alone.
if [ "$rows" = own ]; then
  own_rows_step
  echo "== goals"
  verdict "answers other than 200 for that caller" "$o_bad" 0 le
  exit "$status"
fi

if [ "$rows" = all ]; then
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

# The Node gateway, pinned to one version in a cache of its own outside
# the checkout, installed only when missing and without its install
# scripts (it needs none to serve). It is one Node process, as it ships.
gateway_main="$gateway_cache/node_modules/$gateway_package/build/start-server.js"
installed="$(node -p "require('$gateway_cache/node_modules/$gateway_package/package.json').version" \
  2>/dev/null || true)"
if [ "$installed" != "$gateway_version" ]; then
  mkdir -p "$gateway_cache"
  [ -f "$gateway_cache/package.json" ] || echo '{"private": true}' >"$gateway_cache/package.json"
  if ! timeout 300 npm install --prefix "$gateway_cache" --no-audit --no-fund --ignore-scripts \
    --save-exact "$gateway_package@$gateway_version" >"$work/npm.log" 2>&1; then
    echo "could not install $gateway_package@$gateway_version into $gateway_cache:" >&2
    cat "$work/npm.log" >&2
    exit 2
  fi
fi
# It listens on every address and has no setting for it: its server is held
# to loopback from inside the process.
cat >"$work/loopback.mjs" <<'EOF'
import net from "node:net";
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === "number" && typeof args[1] !== "string") {
    if (args[1] === undefined) args[1] = "127.0.0.1";
    else args.splice(1, 0, "127.0.0.1");
  }
  return listen.apply(this, args);
};
EOF
gateway_port="$(free_port)"
env -i PATH="$PATH" HOME="$work" NODE_ENV=production TRUSTED_CUSTOM_HOSTS=127.0.0.1 \
  taskset -c "$server_cpus" node --import "file://$work/loopback.mjs" "$gateway_main" \
  --port="$gateway_port" --headless >"$work/gateway.log" 2>&1 &
pids+=($!)
gateway_pid=$!
gateway_url="http://127.0.0.1:$gateway_port"
wait_for_http "$gateway_url/"
if [ "$(ss -Hltn "sport = :$gateway_port" | awk '{print $4}' | sort -u)" != "127.0.0.1:$gateway_port" ]; then
  echo "the Node gateway listens beyond loopback:" >&2
  ss -ltn "sport = :$gateway_port" >&2
  exit 1
fi
# It reaches the fake upstream as an OpenAI-compatible provider at a host
# of the caller's naming, with the caller's key.
gateway_headers="x-portkey-provider: openai|x-portkey-custom-host: $upstream_url/v1"
gateway_status="$(curl -s -m 10 -o "$work/gateway-answer.json" -w '%{http_code}' \
  -X POST "$gateway_url/v1/chat/completions" -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $upstream_key" -H "x-portkey-provider: openai" \
  -H "x-portkey-custom-host: $upstream_url/v1" -d "$body" || true)"
if [ "$gateway_status" != 200 ] || ! grep -q '"choices"' "$work/gateway-answer.json"; then
  echo "the Node gateway did not answer a chat call ($gateway_status):" >&2
  cat "$work/gateway-answer.json" "$work/gateway.log" >&2
  exit 1
fi
fi

start_relay "$work/fresh.sqlite3" 0 "$limit_on"
fresh_pid=$relay_pid
fresh_port=$relay_port
relay_url="http://127.0.0.1:$fresh_port"
if [ "$rows" = all ]; then
  start_relay "$work/off.sqlite3" 0 0
  off_pid=$relay_pid
  off_url="http://127.0.0.1:$relay_port"
fi

# The connector's managed road: a distribution channel of the relay, made
# after the relay's start so it has no model route and its calls go to the
# relay's own upstream, and the connector signed in as the caller.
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

# --- Reporting ---

row() {  # label p50_at_1 p50_at_32 rps_at_32 rps_at_64 cpu_at_32 cpu_at_1 whose
  printf '| %s | %s ms | %s ms | %s | %s | %s us (%s; %s us at 1) |\n' "$@"
}
connector_row() {
  printf '| connector -> relay, sealed | %s ms | %s ms | %s | %s | %s us + %s us (connector + relay; connector %s us at 1) |\n' \
    "$c_p1" "$c_p50" "$c_rps" "$c_rps64" "$c_cpu" "$c_relay_cpu" "$c_cpu1"
}

connector_goals() {
  verdict "connector p50 over the relay at 1 client, ms" \
    "$(awk -v c="$c_p1" -v r="$r_p1" 'BEGIN {printf "%.3f", c - r}')" 0.5 le
  verdict "connector CPU per sealed call at 1 client, ms" \
    "$(awk -v c="$c_cpu1" 'BEGIN {printf "%.3f", c / 1000}')" 0.5 le
}

# Only the connector and the relay row it is measured against.
if [ "$rows" = connector ]; then
  if [ -z "${connector_pid:-}" ]; then
    echo "missing $connector_program (ROWS=connector measures it)" >&2
    exit 2
  fi
  export BENCH_BEARER="$token"
  read -r r_p1 r_cpu1 r_p50 r_rps r_cpu _ r_rps64 r_bad _ <<<"$(measure_row \
    "$relay_url/v1/user/chat/completions" "$fresh_pid")"
  unset BENCH_BEARER
  read -r c_p1 c_cpu1 c_p50 c_rps c_cpu c_relay_cpu c_rps64 c_bad c_switches <<<"$(measure_row \
    "http://127.0.0.1:$connector_port/v1/chat/completions" "$connector_pid" "$fresh_pid")"
  echo "== the connector's row, ${duration} s per measurement (servers on $server_cpus, load on" \
    "$client_cpus, upstream on $upstream_cpus)"
  echo "| path | p50 at 1 | p50 at 32 | calls/s at 32 | at 64 | CPU per call at 32 |"
  echo "|---|---|---|---|---|---|"
  row "relay cloud-user entry, rate limits at 10^8/min" \
    "$r_p1" "$r_p50" "$r_rps" "$r_rps64" "$r_cpu" relay "$r_cpu1"
  connector_row
  echo "connector thread switches per sealed call at 32: $c_switches"
  echo "== goals"
  verdict "answers other than 200 in these runs" "$((r_bad + c_bad))" 0 le
  connector_goals
  exit "$status"
fi

# --- The table ---

read -r d_p1 d_cpu1 d_p50 d_rps d_cpu _ d_rps64 d_bad _ <<<"$(measure_row \
  "$upstream_url/v1/chat/completions" "$upstream_pid")"
read -r n_p1 n_cpu1 n_p50 n_rps n_cpu _ n_rps64 n_bad _ <<<"$(measure_row \
  "http://127.0.0.1:$nginx_port/v1/chat/completions" "$nginx_pid")"
export BENCH_BEARER="$upstream_key" BENCH_HEADERS="$gateway_headers"
read -r g_p1 g_cpu1 g_p50 g_rps g_cpu _ g_rps64 g_bad _ <<<"$(measure_row \
  "$gateway_url/v1/chat/completions" "$gateway_pid")"
unset BENCH_HEADERS
export BENCH_BEARER="$token"
read -r r_p1 r_cpu1 r_p50 r_rps r_cpu _ r_rps64 r_bad r_switches <<<"$(measure_row \
  "$relay_url/v1/user/chat/completions" "$fresh_pid")"
read -r f_p1 f_cpu1 f_p50 f_rps f_cpu _ f_rps64 f_bad f_switches <<<"$(measure_row \
  "$off_url/v1/user/chat/completions" "$off_pid")"
unset BENCH_BEARER
kill "$off_pid"
wait "$off_pid" 2>/dev/null || true
# Streams on a relay of their own, limits on: the streams wrk leaves
# unfinished when a run ends are recorded as failed calls, which would
# blur the table's relay's count of audit rows against debits.
start_relay "$work/stream.sqlite3" 0 "$limit_on"
stream_pid=$relay_pid
export BENCH_BEARER="$token"
read -r s_p50 s_rps s_cpu s_bad <<<"$(measure "http://127.0.0.1:$relay_port/v1/user/chat/completions" \
  "$stream_pid" "$work/stream.lua")"
unset BENCH_BEARER
kill "$stream_pid"
wait "$stream_pid" 2>/dev/null || true
if [ -n "${connector_pid:-}" ]; then
  read -r c_p1 c_cpu1 c_p50 c_rps c_cpu c_relay_cpu c_rps64 c_bad c_switches <<<"$(measure_row \
    "http://127.0.0.1:$connector_port/v1/chat/completions" "$connector_pid" "$fresh_pid")"
fi

echo "== one whole chat call, ${duration} s per measurement (servers on $server_cpus, load on" \
  "$client_cpus, upstream on $upstream_cpus)"
echo "| path | p50 at 1 | p50 at 32 | calls/s at 32 | at 64 | CPU per call at 32 |"
echo "|---|---|---|---|---|---|"
row "upstream directly" "$d_p1" "$d_p50" "$d_rps" "$d_rps64" "$d_cpu" upstream "$d_cpu1"
row "nginx reverse proxy" "$n_p1" "$n_p50" "$n_rps" "$n_rps64" "$n_cpu" nginx "$n_cpu1"
row "$gateway_package $gateway_version (Node), no billing, no audit" \
  "$g_p1" "$g_p50" "$g_rps" "$g_rps64" "$g_cpu" gateway "$g_cpu1"
row "relay cloud-user entry, rate limits at 10^8/min" \
  "$r_p1" "$r_p50" "$r_rps" "$r_rps64" "$r_cpu" relay "$r_cpu1"
row "the same relay, rate limits off" "$f_p1" "$f_p50" "$f_rps" "$f_rps64" "$f_cpu" relay "$f_cpu1"
printf '| relay cloud-user entry, streamed, rate limits at 10^8/min | - | %s ms | %s | - | %s us (relay) |\n' \
  "$s_p50" "$s_rps" "$s_cpu"
if [ -n "${connector_pid:-}" ]; then
  connector_row
  echo "connector thread switches per sealed call at 32: $c_switches"
fi
echo "relay thread switches per whole call at 32: $r_switches with limits on, $f_switches off"
bad_total=$((d_bad + n_bad + g_bad + r_bad + s_bad + f_bad + ${c_bad:-0}))

# --- The goals ---

echo "== goals"
verdict "relay CPU per billed whole cloud-user call at 32, limits on, ms" \
  "$(awk -v c="$r_cpu" 'BEGIN {printf "%.3f", c / 1000}')" 1 le
verdict "relay CPU per billed whole call / the Node gateway's, at 32" "$(ratio "$r_cpu" "$g_cpu")" 1 le
verdict "relay CPU per call, limits at 10^8 / limits off" "$(ratio "$r_cpu" "$f_cpu")" 1.15 le
stream_goal "$s_cpu" "$r_cpu"
verdict "answers other than 200 in the table's runs" "$bad_total" 0 le

own_rows_step
verdict "relay CPU per call, $own_rows own rows / fresh caller" "$(ratio "$o_cpu" "$r_cpu")" 1.2 le
verdict "answers other than 200 for that caller" "$o_bad" 0 le

# 64 clients on the relay's two cores (the table's run): each call the
# relay finished has its audit row and its one debit.
read -r audit debits twice <<<"$(python3 - "$work/fresh.sqlite3" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
audit = db.execute("SELECT COUNT(*) FROM audit_events").fetchone()[0]
debits = db.execute("SELECT COUNT(DISTINCT request_id) FROM credit_ledger WHERE entry_type = 'usage_debit'").fetchone()[0]
twice = db.execute("SELECT COUNT(*) FROM (SELECT request_id FROM credit_ledger WHERE entry_type = 'usage_debit' GROUP BY request_id HAVING COUNT(*) > 1)").fetchone()[0]
print(audit, debits, twice)
EOF
)"
echo "relay with limits on: audit rows $audit, debited calls $debits, debited twice $twice"
verdict "billed calls/s at 64 clients, limits on" "$r_rps64" 1000 ge
verdict "billed calls/s at 64 clients / the Node gateway's" "$(ratio "$r_rps64" "$g_rps64")" 1 gt
verdict "audit rows without their one debit" "$((audit - debits + twice))" 0 le

# One client: what the relay and the connector add.
verdict "relay p50 over the direct call at 1 client, ms" \
  "$(awk -v r="$r_p1" -v d="$d_p1" 'BEGIN {printf "%.3f", r - d}')" 2 le
[ -z "${connector_pid:-}" ] || connector_goals

# System calls per call (strace slows the relay down; only the counts are
# read): at 32 connections, where calls share their commits, and at one
# client, where each call's syncs are its own and the bound holds.
# "calls pread64_per_call syncs_per_call" of one run over $1 connections.
traced_per_call() {
  local n
  strace -c -f -q -e trace=pread64,fdatasync,fsync -o "$work/strace.txt" -p "$fresh_pid" &
  strace_pid=$!
  sleep 1
  read -r _ _ n _ <<<"$(run_wrk "$relay_url/v1/user/chat/completions" "$1" "$duration")"
  sleep 1
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  awk -v n="$n" '$NF == "pread64" {p = $4} $NF == "fdatasync" || $NF == "fsync" {s += $4}
       END {d = (n > 0 ? n : 1); printf "%d %.2f %.2f\n", n, p / d, s / d}' "$work/strace.txt"
}
export BENCH_BEARER="$token"
read -r _ t_pread t_syncs <<<"$(traced_per_call 32)"
read -r _ o_pread o_syncs <<<"$(traced_per_call 1)"
unset BENCH_BEARER
echo "relay pread64 per call: $t_pread at 32 connections, $o_pread at 1"
echo "relay fdatasync and fsync per call: $t_syncs at 32 connections, $o_syncs at 1"
verdict "relay durable syncs per whole cloud-user call at 1 client" "$o_syncs" 1.2 le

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
