#!/usr/bin/env bash
# The desktop app's receiving side at 1920x1080 and 60 fps: the real zelk-host in direct mode streams a
# screen that changes 60 times a second to the app core (zelk_cli_viewer), inside a private network
# namespace, X server and sound server. Prints frames received, decoded and shown per second, decode
# milliseconds per frame (p50, p95) and the viewer's CPU seconds per second.
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON -DZELK_TEST_HOOKS=ON
#   cmake --build build-rel -j3 --target bench_app_receive
#   bench/app_receive/run.sh build-rel [--seconds 20] [--quality high|balanced|low] [--codec auto|h264]
#
# Test hooks let the host encode AV1 in software as it does in the tests; without them it sends H.264.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build folder> [app_receive.js arguments]}" && pwd)
shift
ZELK_XVFB_SCREEN=1920x1080x24 "$src/scripts/testenv/with-netns" "$src/scripts/testenv/with-xvfb" \
  "$src/scripts/testenv/with-pulse" node "$src/bench/app_receive/app_receive.js" \
  --host "$build/host/src/main/zelk-host" --viewer "$build/app/zelk_cli_viewer" \
  --marker "$build/bench/e2e_latency/bench_e2e_marker" "$@"
