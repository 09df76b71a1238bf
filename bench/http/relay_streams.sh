#!/usr/bin/env bash
# Concurrent long cloud-user streams through the relay program against a
# slow upstream: streams complete, shed and broken, their audit rows and
# debits, and the relay's threads, descriptors and peak resident memory.
# Run on demand; not part of the test suite. Loopback only, bounded in time.
#
#   bench/http/relay_streams.sh [relay-program] [streams ...]
#       (default program: build/dev/relay/http/tessaron-relay; streams 1000)
# Environment: SECONDS_PER_STREAM (30), GAP_MS (300, between pieces), RAMP
# (5 seconds over which the streams open), RELAY_CPUS ("0,1"), CLIENT_CPUS
# ("2,3", where the clients and the slow upstream run).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${1:-$root/build/dev/relay/http/tessaron-relay}"
shift || true
if [ ! -x "$program" ]; then
  echo "no relay program at $program (build the tessaron-relay target first)" >&2
  exit 2
fi
# Each stream holds a client connection and an upstream connection on both
# sides, with room to spare.
ulimit -n 16384 2>/dev/null || true
exec taskset -c "${CLIENT_CPUS:-2,3}" python3 "$here/relay_streams.py" "$program" "${@:-1000}"
