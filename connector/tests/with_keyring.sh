#!/usr/bin/env bash
# Runs a test binary inside a private D-Bus session with an unlocked
# gnome-keyring holding a throw-away login keyring. Exits 77 (skipped) when
# the session or the keyring cannot be started here.
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with_keyring: dbus-run-session or gnome-keyring-daemon is missing" >&2
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

inner='
  # A password on standard input creates and unlocks the login keyring, so
  # no prompt is ever needed.
  if ! eval "$(printf "throwaway\n" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"; then
    echo "with_keyring: gnome-keyring-daemon did not start" >&2
    exit 77
  fi
  TESSARON_REAL_KEYRING=1 "$@"
'
dbus-run-session -- bash -c "$inner" with_keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
