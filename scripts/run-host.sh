#!/usr/bin/env bash
# Installs what is missing, builds the host agent and starts it on its defaults (Ctrl+C ends it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target zelk-host
exec build-release/host/src/main/zelk-host "$@"
