#!/usr/bin/env bash
# Runs a test binary inside a private D-Bus session with an unlocked
# gnome-keyring holding a throw-away login keyring. Exits 77 (skipped) when
# the session or the keyring cannot be started here.
set -u
for program in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$program" >/dev/null; then
    echo "with_keyring: $program is missing" >&2
    exit 77
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
session_started="$home/session-started"

inner='
  : > "$WITH_KEYRING_STARTED"
  # A password on standard input creates and unlocks the login keyring, so
  # no prompt is ever needed.
  out=$(printf "throwaway\n" | timeout 30 gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)
  [ -n "$out" ] && eval "$out"
  # The daemon prints nothing when it works and may still exit 0 when it
  # does not, so only a stored and read-back secret proves the keyring.
  probe="tessaron-keyring-probe"
  if ! printf probe | timeout 30 secret-tool store --label="$probe" service "$probe" 2>/dev/null ||
     [ "$(timeout 30 secret-tool lookup service "$probe" 2>/dev/null)" != probe ]; then
    echo "with_keyring: no working keyring in the private session" >&2
    exit 77
  fi
  timeout 30 secret-tool clear service "$probe" 2>/dev/null
  TESSARON_REAL_KEYRING=1 "$@"
'
WITH_KEYRING_STARTED="$session_started" \
  dbus-run-session -- bash -c "$inner" with_keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
status=$?
if [ ! -e "$session_started" ]; then
  echo "with_keyring: the private D-Bus session did not start" >&2
  exit 77
fi
exit "$status"
