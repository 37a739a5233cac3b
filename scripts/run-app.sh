#!/usr/bin/env bash
# Installs what is missing, builds the desktop app (the runner zelk_remote, the app library and the host
# agent it controls) and starts it; closing the window keeps it in the notification area, its menu's
# "Quit" ends it (on a desktop without a notification area closing the window ends it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF >/dev/null
# The build links the host agent beside the runner, which starts it from there when none runs.
cmake --build build-release -j "$(nproc)" --target zelk_remote
exec build-release/zelk_remote "$@"
