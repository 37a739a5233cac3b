#!/usr/bin/env bash
# Installs what is missing, builds everything with the test hooks and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
# Optimised as the default build is, but without debugging information: the tests never read it, and the
# coroutine-heavy networking code takes about two fifths longer to compile with it, which matters most
# on a two-core machine. A warning fails the build here, so none creeps in; the run commands' builds
# leave warnings as warnings, so a newer compiler never stops a user.
cmake -S . -B build -G Ninja -DZELK_TEST_HOOKS=ON -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j "$jobs"

# The two other builds, of the README's run command (scripts/smoke-run-host.sh) and of the fuzz targets
# (scripts/fuzz.sh), are made while the tests run, at the lowest processor and disk priority, with half
# the processors. The tests spend most of their time waiting on the programs they drive: on two
# processors they keep them less than half busy, so these builds take the idle time instead of adding
# about six minutes after it, and they take nothing that a test is waiting for. Once the tests have
# ended, whatever they have not finished is stopped and built by the steps below with every processor
# (ninja takes up where it stopped), which also shows any failure of theirs in full.
side_jobs=$((jobs / 2 > 0 ? jobs / 2 : 1))
# In a session of their own, which holds every process they start (ninja gives each compiler a process
# group of its own).
CMAKE_BUILD_PARALLEL_LEVEL=$side_jobs setsid nice -n 19 ionice -c 3 \
  bash -c 'bash scripts/smoke-run-host.sh --build-only && bash scripts/fuzz.sh --build-only' >/dev/null 2>&1 &
side=$!
side_processes() { echo "$side"; ps -o pid= -s "$side" 2>/dev/null || true; }
stop_side() {
  kill $(side_processes) 2>/dev/null || true
  wait "$side" 2>/dev/null || true
  # Every one of them gone before another ninja works in their folders.
  for _ in $(seq 300); do [ -z "$(ps -o pid= -s "$side" 2>/dev/null)" ] && return; sleep 0.1; done
  kill -KILL $(side_processes) 2>/dev/null || true
}
trap stop_side EXIT

# No retry: a test that passes only on a second run hides a race. The first test ("gst_registry") makes
# the GStreamer plugin registry that the others share. The tests must leave /etc, /run and the process
# table as they found them.
# More tests than processors at once: most of a test's time is spent waiting on the programs it drives
# (the host, chromium, X servers), so one a processor leaves a small machine half idle; every wait in a
# test is sized for a loaded machine. Twice the processors on a small machine, four more on a large one,
# where as many again would only load it past what the tests' waits were sized for. The long tests carry a
# COST so that they start first.
ctest_jobs=$((jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4))
tests=0
(cd build && ../scripts/testenv/leaves-system-alone ctest --output-on-failure -j "$ctest_jobs" --timeout 600) || tests=$?

stop_side
trap - EXIT
# The README's run command, built as scripts/run-host.sh builds it and started once.
bash scripts/smoke-run-host.sh
# The fuzz targets, each for a bounded time, on a machine the tests have left; a crash fails the run.
bash scripts/fuzz.sh
exit "$tests"
