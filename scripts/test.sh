#!/usr/bin/env bash
# Installs what is missing, builds everything with the test hooks and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
# The README's run command, built as scripts/run-host.sh builds it and started once.
bash scripts/smoke-run-host.sh
# The fuzz targets, each for a bounded time; a crash fails the run.
bash scripts/fuzz.sh
cmake -S . -B build -G Ninja -DZELK_TEST_HOOKS=ON -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
cd build
# The tests must leave /etc, /run and the process table as they found them.
# Tests that drive real X servers, sound servers and browsers can lose a race on a loaded 2-core machine;
# one retry keeps a lost race from failing the run, while a real fault still fails twice.
../scripts/testenv/leaves-system-alone \
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
