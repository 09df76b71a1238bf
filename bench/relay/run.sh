#!/usr/bin/env bash
# The relay's benchmarks: the Google Benchmark programs of the store and of
# failure counting, then the application's two layers with wrk: one small
# JSON route with the access log and security headers on, against the same
# route with both off, measured in the same run and reported as ratios.
#
#   bench/relay/run.sh [build-dir]    (default: build/relay-bench)
# Environment: DURATION (10s), CONNECTIONS (64), ROUNDS (3), WORKERS (16),
# IO_THREADS (2).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/relay-bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
rounds="${ROUNDS:-3}"
workers="${WORKERS:-16}"
io_threads="${IO_THREADS:-2}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSARON_BUILD_BENCH=ON -DTESSARON_BUILD_TESTS=OFF \
    "-DTESSARON_COMPONENTS=protocol;protocol/api;platform;relay/settings;relay/plans;relay/store;relay/services;relay/http;connector" \
    >/dev/null
fi
# Only what this script runs: the relay's benchmark programs and the
# programs whole_relay.sh starts, never the tests a reused build tree may
# also hold.
targets=(relay_app_server relay_bench_seed minimal_beast_server tessaron-relay)
for source in "$here"/*_bench.cpp; do
  name="$(basename "$source" .cpp)"
  targets+=("relay_$name")
done
known="$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_+-]*\): .*/\1/p')"
wanted=()
for t in "${targets[@]}" tessaron-connector; do
  grep -qx "$t" <<<"$known" && wanted+=("$t")
done
cmake --build "$build" --target "${wanted[@]}" >/dev/null

status=0
for b in "$build/bench/relay"/*_bench; do
  echo "== relay/$(basename "$b")"
  "$b" || status=1
done

servers=()
out_files=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${out_files[@]}"
}
trap cleanup EXIT

start_server() {  # layers -> port
  local out
  out="$(mktemp)"
  out_files+=("$out")
  "$build/bench/relay/relay_app_server" --layers "$1" --workers "$workers" \
    --io-threads "$io_threads" >"$out" &
  servers+=($!)
  for _ in $(seq 200); do grep -q '^port=' "$out" && break; sleep 0.05; done
  sed -n 's/^port=//p' "$out"
}

# "requests_per_s p99_us" of one wrk run.
measure() {
  wrk -t2 -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1/json" |
    awk 'function us(v) {
           if (v ~ /us$/) return v + 0;
           if (v ~ /ms$/) return v * 1000;
           if (v ~ /s$/) return v * 1000000;
           return v + 0 }
         /Requests\/sec/ {rps=$2} /^ +99%/ {p99=us($2)} /Non-2xx/ {bad=$NF}
         END {if (bad != "") {print "non-2xx answers: " bad > "/dev/stderr"; exit 1}
              printf "%s %s\n", rps, p99}'
}

# The median of the first n entries of a, for the awk ratio programs below.
awk_median='
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) {t=a[i]; a[i]=a[j]; a[j]=t}
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }'

port_off="$(start_server off)"
port_on="$(start_server on)"
echo "== relay application layers (wrk, $connections connections, $duration x $rounds rounds each)"
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port_off/json" >/dev/null
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port_on/json" >/dev/null
results=""
for round in $(seq "$rounds"); do
  off="$(measure "$port_off")"
  on="$(measure "$port_on")"
  echo "round $round: layers off: ${off% *} req/s p99 ${off#* } us; layers on: ${on% *} req/s p99 ${on#* } us"
  results+="$off $on"$'\n'
done
# Ratios of the per-round medians: throughput on/off at least 0.9, p99
# on/off at most 1.2.
printf '%s' "$results" | awk "$awk_median"'
  {off_rps[NR]=$1; off_p99[NR]=$2; on_rps[NR]=$3; on_p99[NR]=$4}
  END {
    t = median(on_rps, NR) / median(off_rps, NR)
    p = median(on_p99, NR) / median(off_p99, NR)
    printf "layers on / off, throughput: %.3fx (limit >= 0.90x) %s\n", t, (t >= 0.9 ? "ok" : "EXCEEDED")
    printf "layers on / off, p99 latency: %.3fx (limit <= 1.20x) %s\n", p, (p <= 1.2 ? "ok" : "EXCEEDED")
    exit (t >= 0.9 && p <= 1.2) ? 0 : 1
  }' || status=1

# /health against the fixture route, both behind the same layers on the same
# server: throughput at least 0.9.
measure_path() {  # port path -> requests_per_s
  wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$1$2" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx answers" > "/dev/stderr"; exit 1}'
}
echo "== /health against the fixture route (wrk, layers on)"
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port_on/health" >/dev/null
health_results=""
for round in $(seq "$rounds"); do
  fixture="$(measure_path "$port_on" /json)"
  health="$(measure_path "$port_on" /health)"
  echo "round $round: fixture ${fixture} req/s; /health ${health} req/s"
  health_results+="$fixture $health"$'\n'
done
printf '%s' "$health_results" | awk "$awk_median"'
  {f[NR]=$1; h[NR]=$2}
  END {
    t = median(h, NR) / median(f, NR)
    printf "/health / fixture route, throughput: %.3fx (limit >= 0.90x) %s\n", t, (t >= 0.9 ? "ok" : "EXCEEDED")
    exit t >= 0.9 ? 0 : 1
  }' || status=1
# The whole relay program beside nginx and the upstream alone.
if command -v nginx >/dev/null; then
  echo "== relay/whole_relay.sh"
  "$here/whole_relay.sh" "$build" || status=1
else
  echo "== relay/whole_relay.sh skipped: no nginx (scripts/setup installs it)"
fi
exit "$status"
