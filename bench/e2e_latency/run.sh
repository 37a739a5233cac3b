#!/usr/bin/env bash
# Glass-to-glass latency of zelk-host on this machine: 1280x720 and 1920x1080 at 30 and 60 fps, and a
# still screen. Each size runs in its own network namespace, X server and sound server.
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON && cmake --build build-rel -j3
#   bench/e2e_latency/run.sh build-rel [extra e2e_latency.js arguments, e.g. --seconds 30]
#
# Figures only mean something from a Release build on an otherwise quiet machine.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build folder> [e2e_latency.js arguments]}" && pwd)
shift
env_wrap=("$src/scripts/testenv/with-netns" "$src/scripts/testenv/with-xvfb" "$src/scripts/testenv/with-pulse")
args=(--host "$build/host/src/main/zelk-host" --marker "$build/bench/e2e_latency/bench_e2e_marker"
      --pipeline "$build/bench/video_pipeline/bench_video_pipeline")
rc=0
for size in 1280x720 1920x1080; do
  ZELK_XVFB_SCREEN="${size}x24" "${env_wrap[@]}" node "$src/bench/e2e_latency/e2e_latency.js" "${args[@]}" --still "$@" || rc=1
done
exit $rc
