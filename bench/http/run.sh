#!/usr/bin/env bash
# Figures of the HTTP server layer: server CPU per small JSON answer against
# a minimal Beast server in the same run (32 keep-alive connections, the
# servers on two cores and wrk on two others), the same for two small routes
# of the whole relay application (/health, and /v1/user/models with an
# account's bearer), small JSON answers with wrk
# over 64 keep-alive connections, the memory 2,000 idle keep-alive
# connections cost (and wrk again while they are held), and 500 concurrent
# SSE streams.
#
#   bench/http/run.sh [build-dir]    (default: build/http-bench)
# Environment: WORKERS (2), IO_THREADS (2), DURATION (10s), SERVER_CPUS (0,1),
# CLIENT_CPUS (2,3).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/http-bench}"
workers="${WORKERS:-2}"
io_threads="${IO_THREADS:-2}"
duration="${DURATION:-10s}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSARON_BUILD_BENCH=ON -DTESSARON_BUILD_TESTS=OFF \
    "-DTESSARON_COMPONENTS=protocol;protocol/api;platform;relay/settings;relay/plans;relay/store;relay/services;relay/http" \
    >/dev/null
fi
cmake --build "$build" --target http_server_bench minimal_beast_server relay_app_server >/dev/null
server_cpus="${SERVER_CPUS:-0,1}"
client_cpus="${CLIENT_CPUS:-2,3}"

# Starts a server program pinned to the server cores; sets started_pid and
# started_port.
start_pinned() {
  local log="$1"
  shift
  taskset -c "$server_cpus" "$@" >"$log" &
  started_pid=$!
  for _ in $(seq 400); do grep -q '^port=' "$log" && break; sleep 0.05; done
  started_port="$(sed -n 's/^port=//p' "$log")"
}

# Microseconds of server CPU (user and system) per answer, and answers per
# second, for wrk over 32 keep-alive connections against one URL (further
# arguments go to wrk, e.g. -H for a header). Any answer but a 2xx fails the
# run: a refusal is cheaper than the route it stands for.
cpu_per_answer() {
  local pid="$1" url="$2" ticks before after answers
  shift 2
  ticks="$(getconf CLK_TCK)"
  taskset -c "$client_cpus" wrk -t2 -c32 -d2s "$@" "$url" >/dev/null  # warm up
  before="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  answers="$(taskset -c "$client_cpus" wrk -t2 -c32 -d"$duration" "$@" "$url" |
    awk '/requests in/ {n=$1} /Non-2xx/ {bad=1} END {if (bad) exit 1; print n}')"
  after="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  awk -v b="$before" -v a="$after" -v t="$ticks" -v n="$answers" -v d="${duration%s}" \
    'BEGIN {printf "%.1f %d\n", (a - b) * 1000000 / t / n, n / d}'
}

base_log="$(mktemp)"
start_pinned "$base_log" "$build/bench/http/minimal_beast_server" --io-threads "$io_threads"
base_pid=$started_pid
read -r base_us base_rps <<<"$(cpu_per_answer "$base_pid" "http://127.0.0.1:$started_port/json")"
kill "$base_pid"
wait "$base_pid" 2>/dev/null || true
layer_log="$(mktemp)"
start_pinned "$layer_log" "$build/bench/http/http_server_bench" --workers "$workers" \
  --io-threads "$io_threads"
layer_pid=$started_pid
read -r worker_us worker_rps <<<"$(cpu_per_answer "$layer_pid" "http://127.0.0.1:$started_port/json")"
read -r inline_us inline_rps <<<"$(cpu_per_answer "$layer_pid" \
  "http://127.0.0.1:$started_port/json-inline")"
kill "$layer_pid"
wait "$layer_pid" 2>/dev/null || true
relay_log="$(mktemp)"
start_pinned "$relay_log" "$build/bench/relay/relay_app_server" --layers on --workers "$workers" \
  --io-threads "$io_threads"
relay_pid=$started_pid
health="$(cpu_per_answer "$relay_pid" "http://127.0.0.1:$started_port/health")"
read -r health_us health_rps <<<"$health"
# relay_app_server's bootstrap account holds the token bench-token.
models="$(cpu_per_answer "$relay_pid" "http://127.0.0.1:$started_port/v1/user/models" \
  -H "Authorization: Bearer bench-token")"
read -r models_us models_rps <<<"$models"
kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
rm -f "$base_log" "$layer_log" "$relay_log"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "server cpu per answer, 32 keep-alive connections:"
echo "  minimal beast: us=$base_us answers_per_s=$base_rps"
echo "  layer, worker route: us=$worker_us answers_per_s=$worker_rps" \
  "ratio=$(ratio "$worker_us" "$base_us")"
echo "  layer, non-blocking route: us=$inline_us answers_per_s=$inline_rps" \
  "ratio=$(ratio "$inline_us" "$base_us")"
echo "  relay /health: us=$health_us answers_per_s=$health_rps ratio=$(ratio "$health_us" "$base_us")"
echo "  relay /v1/user/models, bearer: us=$models_us answers_per_s=$models_rps" \
  "ratio=$(ratio "$models_us" "$base_us")"

ulimit -n 20000 2>/dev/null || true
out="$(mktemp)"
"$build/bench/http/http_server_bench" --workers "$workers" --io-threads "$io_threads" >"$out" &
server=$!
idle_pid=""
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
for _ in $(seq 400); do grep -q '^port=' "$out" && break; sleep 0.05; done
port="$(sed -n 's/^port=//p' "$out")"
url="http://127.0.0.1:$port"
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }

run_wrk() {
  wrk -t2 -c64 -d"$duration" --latency "$url/json" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /^ +50%/ {p50=$2} /Non-2xx/ {bad=$NF}
         END {printf "requests_per_s=%s p50=%s p99=%s non_2xx=%s\n", rps, p50, p99, (bad==""?0:bad)}'
}

echo "server: workers=$workers io_threads=$io_threads port=$port"
wrk -t2 -c64 -d2s "$url/json" >/dev/null  # warm up
echo "json, 64 keep-alive connections: $(run_wrk)"

before="$(rss_kb)"
fifo="$(mktemp -u)"
mkfifo "$fifo"
python3 "$here/clients.py" idle "$port" 2000 <"$fifo" >"$out.idle" &
idle_pid=$!
exec 3>"$fifo"
for _ in $(seq 400); do grep -q '^idle_ready=' "$out.idle" 2>/dev/null && break; sleep 0.05; done
after="$(rss_kb)"
echo "idle keep-alive connections: $(cat "$out.idle") rss_before_kb=$before rss_after_kb=$after extra_kb=$((after - before))"
echo "json while they are held:    $(run_wrk)"
exec 3>&-
wait "$idle_pid" 2>/dev/null || true
idle_pid=""
rm -f "$fifo" "$out.idle"

echo "sse, 500 streams x 100 events, no gap:   $(python3 "$here/clients.py" sse "$port" 500 100 0)"
echo "sse, 500 streams x 100 events, 10 ms gap: $(python3 "$here/clients.py" sse "$port" 500 100 10)"
