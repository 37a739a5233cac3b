#!/usr/bin/env bash
# The desktop app's session screen drawing a real 1920x1080 60 fps stream: the real zelk-host in direct
# mode streams a screen that the marker client changes, inside a private network namespace, X server and
# sound server; the screen draws offscreen (Qt's raster engine, the software path, and the agent does not
# capture the drawing back). Two kinds of change (--mode), as in bench/e2e_latency: "moving" (a window of
# text repaints 60 times a second, the agent streams at its full rate) and "typing" (the desktop stays
# still, only the marker changes, each change a frame of its own). Prints pictures decoded and drawn,
# milliseconds from decoded to painted (p50, p95, max), the app's CPU seconds per second split into
# decoding, the UI thread and the other threads, and glass-to-glass from the marker's change to the
# painted picture (p50, p95, max). With --loss PERCENT, that share of the namespace's UDP packets is
# dropped at random (scripts/testenv/with-loss); the last line then is the loss table's row: the first
# picture, the longest freeze in the window, NACKs, retransmissions, key-frame requests, how the session
# ended (none: still connected) and pictures a second. bench/app_render/loss_table.sh runs the rows.
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON -DZELK_TEST_HOOKS=ON
#   cmake --build build-rel -j3 --target bench_app_render
#   bench/app_render/run.sh build-rel [--mode moving|typing] [--seconds 15] [--width 1600 --height 900]
#                             [--codec auto|h264] [--loss PERCENT]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build folder> [arguments]}" && pwd)
shift
loss=0
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --loss ] && [ $# -ge 2 ]; then loss=$2; shift 2; else args+=("$1"); shift; fi
done
ZELK_XVFB_SCREEN=1920x1080x24 "$src/scripts/testenv/with-netns" "$src/scripts/testenv/with-loss" "$loss" \
  "$src/scripts/testenv/with-xvfb" "$src/scripts/testenv/with-pulse" "$build/bench/app_render/bench_app_render" \
  --host "$build/host/src/main/zelk-host" --marker "$build/bench/e2e_latency/bench_e2e_marker" --loss "$loss" \
  "${args[@]}"
