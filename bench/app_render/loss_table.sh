#!/usr/bin/env bash
# The loss table: bench/app_render/run.sh once for each share of UDP packets dropped (default 0 1 3 5 %),
# with the same arguments, printing each run's loss row and glass-to-glass line.
#
#   bench/app_render/loss_table.sh build-rel [--losses "0 1 3 5"] [--codec h264] [--seconds 15]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: loss_table.sh <build folder> [--losses "0 1 3 5"] [arguments]}
shift
losses="0 1 3 5"
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --losses ] && [ $# -ge 2 ]; then losses=$2; shift 2; else args+=("$1"); shift; fi
done
for loss in $losses; do
  out=$("$here/run.sh" "$build" --loss "$loss" "${args[@]}" 2>&1)
  rows=$(grep -E '^  (loss|glass-to-glass)|^FAILED' <<<"$out")
  echo "${rows:-  loss $loss %: no figures (the run printed none)}"
done
