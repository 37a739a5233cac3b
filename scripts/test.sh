#!/usr/bin/env bash
# Installs what is missing, builds everything with the test hooks and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DZELK_TEST_HOOKS=ON -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
