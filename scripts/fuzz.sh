#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a bounded time, starting from its seeds in fuzz/corpus/<target>/,
# as many at once as there are processors. Prints each target's executions; a crash, a sanitizer report
# or a hang fails the script, with the reproducer printed.
#
#   scripts/fuzz.sh [target...]    ZELK_FUZZ_SECONDS per target (default 15), ZELK_FUZZ_JOBS at once (nproc)
#   scripts/fuzz.sh --build-only   the build alone, CMAKE_BUILD_PARALLEL_LEVEL jobs (ZELK_FUZZ_JOBS)
#
# Inputs are at most 8 KiB (-max_len). To replay a reproducer:
#   build-fuzz/fuzz/<target> <file>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${ZELK_FUZZ_SECONDS:-15}
build="$root/build-fuzz"
jobs=${ZELK_FUZZ_JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A unity build (a target's files compiled eight to a unit): unoptimised and sanitized, the build spends
# most of its time reading the same Asio, Beast, JSON and Qt headers for every file, so this takes about
# a third less time on two cores. The instrumentation and what the fuzzers run are the same.
# A warning fails the build, as in the test build that runs this.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELK_BUILD_FUZZ=ON \
  -DZELK_BUILD_TESTS=ON -DZELK_BUILD_APP=ON -DZELK_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}" --target fuzz
[ "${1:-}" = "--build-only" ] && exit 0

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz/corpus && ls -d -- */ | tr -d /)
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/zelk-fuzz.XXXXXX")
trap 'rm -rf "$out"' EXIT
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0"

# Per-target input limits where one differs from the 8 KiB default.
declare -A max_len=()

run_one() {
  local t=$1
  mkdir -p "$out/$t.corpus"
  # New inputs go to the scratch corpus; the seeds in the tree are only read.
  local rc=0
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-8192}" -timeout=25 -rss_limit_mb=2048 \
    -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 -print_funcs=0 -entropic=0 -artifact_prefix="$out/$t-" \
    "$out/$t.corpus" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$out/$t.rc"
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz/$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

# The targets that passed first, then each failure in full, then the first lines of each failure again:
# a long log is often read from its end only.
failed=()
for t in "${targets[@]}"; do
  rc=$(cat "$out/$t.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  if [ "$rc" = 0 ]; then
    printf 'fuzz: %-18s %10s executions in %s s\n' "$t" "${runs:-?}" "$seconds"
  else
    failed+=("$t")
  fi
done
report_start='^==[0-9]*==\|runtime error\|terminate called\|FUZZ_CHECK failed\|^ERROR:'
# The report from its first line (a sanitizer's, an uncaught exception's or a failed check's), with the
# lines the target printed just before it, which say what it saw.
report_of() {
  local first
  first=$(grep -n -m1 "$report_start" "$1" | cut -d: -f1)
  tail -n +"$(( ${first:-1} > 3 ? ${first:-1} - 3 : 1 ))" "$1" | grep -v '^ *"\|^#[0-9]' || true
}
for t in "${failed[@]}"; do
  rc=$(cat "$out/$t.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  echo "fuzz: $t FAILED (exit $rc) after ${runs:-?} executions" >&2
  report_of "$out/$t.log" | head -120 >&2 || true
  for crash in "$out/$t"-*; do
    [ -f "$crash" ] || continue
    echo "fuzz: reproducer $(basename "$crash") ($(stat -c %s "$crash") bytes), base64:" >&2
    base64 -w 100 "$crash" >&2
    echo "fuzz: replay with: build-fuzz/fuzz/$t <file>" >&2
  done
done
for t in "${failed[@]}"; do
  echo "fuzz: $t FAILED:" >&2
  # Without the frames of the sanitizer, libFuzzer and the C library, which every report shares.
  report_of "$out/$t.log" | grep -v '^INFO:\|^ *$\| in __sanitizer\| in fuzzer::\|libc\.so\|libFuzzer\.\| in abort\b' |
    head -10 | sed 's/^/  /' >&2 || true
done
[ "${#failed[@]}" = 0 ]
