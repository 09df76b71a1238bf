#!/usr/bin/env bash
# The relay program's first start on a file where another program stored
# many audit rows since the relay last ran (written straight into the
# table, no member copied into its column, no usage counted): how long
# until /health answers (goal: 3 s at 10^6 rows), how long until every row
# is taken in, and what a billed whole cloud-user call of an account with
# rows among them takes (median of 20, one at a time) while the take-in
# runs and after it. Against the same start on the file before the rows
# were added, in the same run. Loopback only; everything started here is
# stopped at the end. Exit status 1 when the goal is missed.
#
#   bench/relay/foreign_rows_start.sh [build-dir]    (default: build/relay-bench)
# Environment: ROWS (1000000), SERVER_CPUS (0,1), UPSTREAM_CPUS (4,5).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build/relay-bench}" && pwd)"
rows="${ROWS:-1000000}"
server_cpus="${SERVER_CPUS:-0,1}"
upstream_cpus="${UPSTREAM_CPUS:-4,5}"

relay_program="$build/relay/http/tessaron-relay"
upstream_program="$build/bench/http/minimal_beast_server"
seed_program="$build/bench/relay/relay_bench_seed"
for p in "$relay_program" "$upstream_program" "$seed_program"; do
  if [ ! -x "$p" ]; then
    echo "missing $p (bench/relay/run.sh builds it)" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
# shellcheck source=started.sh
. "$here/started.sh"

tenant="bench-tenant"
token="bench-cloud-user-token"
db="$work/relay.sqlite3"

taskset -c "$upstream_cpus" "$upstream_program" --chat 1 --io-threads 2 >"$work/upstream.log" &
pids+=($!)
upstream_port="$(wait_for_line "$work/upstream.log" '^port=([0-9]+)')"

# Starts the relay on the file; sets health_after (seconds until /health
# answered), relay_pid and relay_port.
start_relay() {
  local log="$work/relay.log" started
  : >"$log"
  started="$(date +%s.%N)"
  env -i PATH="$PATH" HOME="$work" \
    RELAY_ENVIRONMENT=development RELAY_HOST=127.0.0.1 RELAY_PORT=0 \
    RELAY_DATABASE_PATH="$db" RELAY_BOOTSTRAP_TENANT_ID="$tenant" \
    RELAY_BOOTSTRAP_VENDOR_TOKEN="$token" \
    RELAY_UPSTREAM_BASE_URL="http://127.0.0.1:$upstream_port/v1" RELAY_UPSTREAM_API_KEY=key \
    RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE=0 RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE=0 \
    RELAY_DEFAULT_DAILY_TOKEN_BUDGET=1000000000000000 \
    RELAY_MODEL_DETECTION_SCHEDULER_ENABLED=false RELAY_ENABLE_ACCESS_LOG=false \
    taskset -c "$server_cpus" "$relay_program" >"$log" 2>"$log.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  # A start that takes the rows in before it listens takes its time.
  relay_port="$(wait_for_line "$log" 'listening on http://127\.0\.0\.1:([0-9]+)' 600)"
  until curl -sf -o /dev/null "http://127.0.0.1:$relay_port/health"; do sleep 0.01; done
  health_after="$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')"
}

stop_relay() {
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
}

# Whether every audit row is taken in (the mark at the last row id).
taken_in() {
  python3 - "$db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=30)
mark, last = db.execute(
    "SELECT (SELECT taken_through_rowid FROM audit_event_count), "
    "(SELECT coalesce(max(rowid), 0) FROM audit_events)").fetchone()
print("yes" if mark is not None and mark >= last else "no")
EOF
}

# Median milliseconds of 20 billed whole calls, one at a time.
call_ms() {
  for _ in $(seq 20); do
    curl -s -o /dev/null -w '%{time_total}\n' -X POST \
      -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      -d '{"messages":[{"role":"user","content":"bench"}]}' \
      "http://127.0.0.1:$relay_port/v1/user/chat/completions"
  done | sort -n | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)] * 1000}'
}

"$seed_program" --database "$db" --tenant "$tenant" --token "$token"
# A first start and stop, so the file is the relay's own, as it leaves it.
start_relay
plain_start="$health_after"
stop_relay

# Rows of a thousand accounts and the caller's own, one a second over the
# last day, as another program stores them.
python3 - "$db" "$rows" "$tenant" <<'EOF'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30)
rows, tenant = int(sys.argv[2]), sys.argv[3]
now = int(time.time())
padding = "p" * 600
def documents():
    for i in range(rows):
        account = tenant if i % 100 == 0 else f"foreign_{i % 1000}"
        doc = ('{"client_tool":"codex","model_alias":"deepseek-v4-flash","padding":"%s",'
               '"request_id":"foreign_%d","tenant_id":"%s","token_usage":20,'
               '"token_usage_total":20}' % (padding, i, account))
        yield (f"foreign_{i}", account, f"foreign-hash-{i}", doc, now - 86000 + i * 86000 // rows)
db.executemany("INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
               "created_at) VALUES (?, ?, ?, ?, ?)", documents())
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
EOF

started="$(date +%s.%N)"
start_relay
foreign_start="$health_after"
during="n/a"
[ "$(taken_in)" = no ] && during="$(call_ms)"
until [ "$(taken_in)" = yes ]; do sleep 0.2; done
taken="$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')"
after="$(call_ms)"
stop_relay

echo "== first start after $rows audit rows of another program (relay on $server_cpus)"
echo "start of the relay's own file: /health after $plain_start s"
echo "start after the rows: /health after $foreign_start s; every row taken in after $taken s"
echo "billed whole call (median of 20, one at a time): $during ms during the take-in, $after ms after"
ok="$(awk -v v="$foreign_start" 'BEGIN {print v <= 3 ? "ok" : "EXCEEDED"}')"
echo "/health after the rows, s: $foreign_start (limit <= 3) $ok"
[ "$ok" = ok ]
