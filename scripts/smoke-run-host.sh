#!/usr/bin/env bash
# The README's run command, checked: builds zelk-host as scripts/run-host.sh does (its own folder, tests
# off), starts it on its defaults with a throw-away home under a private X server and network
# namespace, waits until the local API answers with the token from config.json, stops it with Ctrl+C
# and expects exit code 0. Every wait has a deadline, so the check ends by itself on every path.
#
#   scripts/smoke-run-host.sh [--build-only]    --build-only: the build alone (scripts/test.sh makes it
#                                               beside the tests and starts the host afterwards)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZELK_SMOKE_BUILD_DIR:-$root/build-run-smoke}

if [ -z "${ZELK_SMOKE_INSIDE:-}" ]; then
  # The same configure line as scripts/run-host.sh, so a fault there fails here; a warning fails it too,
  # as in the test build (the optimised build finds some that the test build does not).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target zelk-host
  [ "${1:-}" = "--build-only" ] && exit 0
  # Its own network namespace keeps the default ports free of anything else on the machine.
  exec env ZELK_SMOKE_INSIDE=1 ZELK_SMOKE_BUILD_DIR="$build" \
    "$root/scripts/testenv/with-netns" "$root/scripts/testenv/with-xvfb" "$0"
fi

tmp=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then kill -KILL "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
fail() {
  echo "smoke-run-host: $*" >&2
  echo "--- host output ---" >&2
  cat "$tmp/host.log" >&2 || true
  exit 1
}

env -u XDG_CONFIG_HOME -u ZELK_CONFIG_DIR -u ZELK_LOG HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
  "$build/host/src/main/zelk-host" >"$tmp/host.log" 2>&1 &
host_pid=$!

config="$tmp/home/.config/ZelkRemote/config.json"
answer=""
# Limits long enough for a loaded 2-core machine: the first start of a host with a fresh home (its
# GStreamer registry built anew) and its stop; both waits end at the event, or when the host has ended.
ready_limit=90
stop_limit=60
deadline=$((SECONDS + ready_limit))
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended before its local API answered"
  if [ -s "$config" ]; then
    token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_token"])' "$config" 2>/dev/null || true)
    port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_port"])' "$config" 2>/dev/null || true)
    if [ -n "$token" ] && [ -n "$port" ]; then
      answer=$(curl -sf --max-time 20 -H "x-zelk-token: $token" "http://127.0.0.1:$port/api/status" || true)
      [ -n "$answer" ] && break
    fi
  fi
  sleep 0.1
done
[ -n "$answer" ] || fail "the local API did not answer within $ready_limit s"
python3 -c 'import json,sys; s=json.loads(sys.argv[1]); assert isinstance(s, dict) and s.get("version"), s' "$answer" \
  || fail "the status answer is not the host's: $answer"

kill -INT "$host_pid"
deadline=$((SECONDS + stop_limit))
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$host_pid" 2>/dev/null && fail "the host did not end within $stop_limit s of Ctrl+C"
set +e
wait "$host_pid"
rc=$?
set -e
host_pid=""
[ "$rc" -eq 0 ] || fail "the host ended with exit code $rc after Ctrl+C"
echo "smoke-run-host: the run command's host answered on 127.0.0.1:$port and ended cleanly"
