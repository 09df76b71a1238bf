# shellcheck shell=bash
# Sourced by the relay's bench scripts, after they set `work` to a new
# folder: every process whose id is added to `pids` is stopped at the end,
# and the folder removed (named instead when KEEP_WORK is set).
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${KEEP_WORK:-}" ]; then echo "work: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Waits up to $3 seconds (30) for a line matching $2 in file $1; prints its
# first capture group.
wait_for_line() {
  for _ in $(seq $((${3:-30} * 20))); do
    if grep -qE "$2" "$1" 2>/dev/null; then
      sed -nE "s#.*$2.*#\\1#p" "$1" | head -1
      return 0
    fi
    sleep 0.05
  done
  echo "no line matching $2 in $1:" >&2
  cat "$1" >&2
  return 1
}
