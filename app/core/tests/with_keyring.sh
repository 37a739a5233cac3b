#!/usr/bin/env bash
# Runs a command on a private session bus with a gnome-keyring daemon of its own (secrets component only),
# unlocked with a throw-away password, in a temporary HOME so no real keyring is touched.
# ZELK_KEYRING_MODE=bus: the private bus without any Secret Service on it; ZELK_KEYRING_MODE=none: no
# session bus at all (and no display, so nothing can start one).
set -euo pipefail
mode=${ZELK_KEYRING_MODE:-daemon}
if [ -z "${ZELK_KEYRING_INSIDE:-}" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export ZELK_KEYRING_INSIDE=1 HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  if [ "$mode" = none ]; then
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY "$@"
  elif [ "$mode" = bus ]; then
    # A bus that can start nothing, as on a desktop where no keyring is installed.
    sed "s|@DIR@|$tmp|" "$(dirname "$0")/../../../scripts/testenv/bus-without-services.conf" >"$tmp/bus.conf"
    dbus-run-session --config-file="$tmp/bus.conf" -- "$0" "$@"
  else
    dbus-run-session -- "$0" "$@"
  fi
  exit $?
fi
if [ "$mode" = daemon ]; then
  eval "$(printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets)"
fi
"$@"
