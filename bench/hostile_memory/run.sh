#!/usr/bin/env bash
# The command-line viewer's peak memory against the hostile test host, one stream at a time: the viewer
# connects, the host plays the variant, and after SECONDS (or once the session has failed) the viewer
# closes. Prints its maximum resident size (GNU time), its most threads, the CPU time it used, the session's
# last state and how long it played.
#
# Usage: bench/hostile_memory/run.sh [BUILD_DIR] [SECONDS] [VARIANT...]
#   defaults: build, 30, the streams the decoder's memory bound is about: h264_reorder_16 av1_hidden_444
#   h264_8192_refs3 (refused by the whole count) pli_8192 (8K, the largest pictures it takes); the streams
#   beside the track: ssrc_churn (100 new ones a second), ssrc_lossy_20 (nineteen more named, each lossy)
# Needs a build with tests (the host is a test program) and GNU time (/usr/bin/time). With
# HOSTILE_MEMORY_KEEP=<folder>, the last variant's viewer and host output are copied there.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-30}
shift $(($# > 2 ? 2 : $#))
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(h264_reorder_16 av1_hidden_444 h264_8192_refs3 pli_8192)
host=$build/app/core/tests/zelk_hostile_host
viewer=$build/app/zelk_cli_viewer
for f in "$host" "$viewer" /usr/bin/time; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done

tmp=$(mktemp -d)
host_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
host_alive() {
  kill -0 "$host_pid" 2>/dev/null && return
  echo "the hostile host ended:" >&2
  tail -5 "$tmp/host.err" >&2
  exit 1
}
mkfifo "$tmp/in"
"$host" <"$tmp/in" >"$tmp/host.log" 2>"$tmp/host.err" &
host_pid=$!
exec 3>"$tmp/in"
until grep -q '^port ' "$tmp/host.log"; do
  host_alive
  sleep 0.1
done
port=$(awk '/^port /{print $2; exit}' "$tmp/host.log")

for v in "${variants[@]}"; do
  echo "variant $v" >&3
  until grep -qx "ready $v" "$tmp/host.log"; do host_alive; sleep 0.1; done
  : >"$tmp/viewer.out"
  start=$(date +%s.%N)
  # Closes after SECONDS, or at once when the session has failed.
  (
    for ((i = 0; i < seconds * 10; i++)); do
      grep -q '"state":"SessionState.failed"' "$tmp/viewer.out" 2>/dev/null && break
      sleep 0.1
    done
    echo '{"cmd":"stats"}'
    sleep 0.5
    echo '{"cmd":"close"}'
    # Standard input stays open until the viewer has reported its end.
    for ((i = 0; i < 600; i++)); do
      grep -q '"ev":"closed"' "$tmp/viewer.out" 2>/dev/null && break
      sleep 0.1
    done
  ) | /usr/bin/time -v -o "$tmp/time" "$viewer" --direct "127.0.0.1:$port" --password pw >"$tmp/viewer.out" 2>"$tmp/viewer.err" &
  run_pid=$!
  # The viewer's most threads, sampled every 0.2 s while it runs.
  peak_threads=0
  while kill -0 "$run_pid" 2>/dev/null; do
    vpid=$(pgrep -n -f "^$viewer --direct 127.0.0.1:$port " || true)
    if [ -n "$vpid" ]; then
      t=$(awk '/^Threads:/{print $2}' "/proc/$vpid/status" 2>/dev/null || echo 0)
      [ "${t:-0}" -gt "$peak_threads" ] && peak_threads=$t
    fi
    sleep 0.2
  done
  wait "$run_pid" || true
  end=$(date +%s.%N)
  peak_kb=$(awk -F: '/Maximum resident set size/{gsub(/ /, "", $2); print $2}' "$tmp/time")
  cpu=$(awk -F: '/(User|System) time \(seconds\)/{s += $2} END {printf "%.1f", s}' "$tmp/time")
  state=$(grep '"ev":"state"' "$tmp/viewer.out" | tail -1 | sed -E 's/.*"error":("[^"]*"|null).*"state":"([^"]*)".*/\2 \1/')
  ran=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  # The session's own figures at its end: pictures decoded, and the NACKs it sent a second while it was
  # connected (on the viewer's clock: from "connected" to its end, or to the close after SECONDS).
  decoded=$(grep '"ev":"stats"' "$tmp/viewer.out" | tail -1 | sed -nE 's/.*"frames_decoded":([0-9]+).*/\1/p')
  nacks=$(grep '"ev":"stats"' "$tmp/viewer.out" | tail -1 | sed -nE 's/.*"nacks":([0-9]+).*/\1/p')
  up_ms=$(grep '"ev":"state"' "$tmp/viewer.out" | grep -m1 '"state":"SessionState.connected"' | sed -nE 's/.*"ms":([0-9]+).*/\1/p')
  end_ms=$((seconds * 1000))
  case "$state" in
    SessionState.connected*) ;;
    *) end_ms=$(grep '"ev":"state"' "$tmp/viewer.out" | tail -1 | sed -nE 's/.*"ms":([0-9]+).*/\1/p') ;;
  esac
  connected=$(awk -v a="${up_ms:-0}" -v b="${end_ms:-0}" 'BEGIN { print (b - a) / 1000 }')
  printf '%-18s peak %5d MB %4d threads   CPU %6.1f s   last state %-32s viewer ran %5.1f s   connected %5.1f s   decoded %s   NACKs %s (%s a second)\n' \
    "$v" $((peak_kb / 1024)) "$peak_threads" "$cpu" "$state" "$ran" "$connected" "${decoded:--}" "${nacks:--}" \
    "$(awk -v n="${nacks:-0}" -v t="$connected" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')"
  [ -z "${HOSTILE_MEMORY_KEEP:-}" ] || cp "$tmp/viewer.out" "$tmp/viewer.err" "$tmp/host.log" "$tmp/host.err" "$HOSTILE_MEMORY_KEEP/"
  ended=$(grep -cx ended "$tmp/host.log" || true)
  echo end >&3
  until [ "$(grep -cx ended "$tmp/host.log" || true)" -gt "$ended" ]; do host_alive; sleep 0.1; done
done
