#!/usr/bin/env bash
# Chat storm against the relay program: for 64, 250 and 1,200 concurrent
# clients, a fresh relay with its built-in fake upstream pinned to two cores,
# then the answers by status, calls per second, acknowledged calls against
# audit rows and usage debits, active holds afterwards, and the relay's
# threads, descriptors and resident memory before and after. Run on demand;
# not part of the test suite. Loopback only, each storm bounded in time.
#
#   bench/relay/storm.sh [relay-program] [clients ...]
#       (default program: build/dev/relay/http/tessaron-relay)
# Environment: DURATION (20 seconds per storm), RELAY_CPUS ("0,1"),
# CLIENT_CPUS ("2,3", where the load generator runs),
# RELAY_MAX_CHAT_CALLS_IN_FLIGHT (passed to the relay when set).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${1:-$root/build/dev/relay/http/tessaron-relay}"
shift || true
if [ ! -x "$program" ]; then
  echo "no relay program at $program (build the tessaron-relay target first)" >&2
  exit 2
fi
# One descriptor per client connection, with room to spare.
ulimit -n 8192 2>/dev/null || true
exec taskset -c "${CLIENT_CPUS:-2,3}" python3 "$here/storm.py" "$program" "$@"
