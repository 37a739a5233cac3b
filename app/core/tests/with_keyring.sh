#!/usr/bin/env bash
# Runs a command on a private session bus with a gnome-keyring daemon of its own (secrets component only),
# unlocked with a throw-away password, in a temporary HOME so no real keyring is touched.
set -euo pipefail
if [ -z "${ZELK_KEYRING_INSIDE:-}" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export ZELK_KEYRING_INSIDE=1 HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  dbus-run-session -- "$0" "$@"
  exit $?
fi
eval "$(printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
