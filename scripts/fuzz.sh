#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in a tree of their own (clang-14,
# with AddressSanitizer and UndefinedBehaviorSanitizer; GCC stays the
# compiler of every other tree) and runs each over its seed corpus for a
# bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]  every target (or those named) for
#                                          SECONDS each (default 20)
#   scripts/fuzz.sh --seeds                rewrite fuzz/corpus/ from the test
#                                          fixtures, then stop
#
# FUZZ_PARALLEL=N runs up to N targets at once (default 1). The seeds in
# fuzz/corpus/ are only read; inputs that add coverage collect in
# build-fuzz/corpus/<target>/ and carry over to the next run. A crash, a
# broken check, a sanitizer report, a leak or an input slower than 10 s
# fails the run and leaves the input in build-fuzz/findings/<target>/; turn
# it into a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build-fuzz
seconds=20
if [[ "${1:-}" == "--seeds" ]]; then
  seeds_only=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVAN_FUZZ=ON \
  -DKOVAN_BENCH=OFF >/dev/null
cmake --build "$tree" -j "${FUZZ_BUILD_JOBS:-6}" --target fuzz_all fuzz_seeds

if [[ -n "${seeds_only:-}" ]]; then
  rm -rf fuzz/corpus
  "$tree/fuzz/fuzz_seeds" fuzz/corpus
  echo "seed corpora written to fuzz/corpus/"
  exit 0
fi

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/targets/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

run_one() {
  local t=$1
  local work="$tree/corpus/$t" findings="$tree/findings/$t/"
  mkdir -p "$work" "$findings"
  local log="$tree/logs/$t.log"
  mkdir -p "$tree/logs"
  local status=0
  # Leak checks stay on: the targets free what they make.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$tree/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$findings" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local execs cov
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [[ $status -ne 0 ]]; then
    echo "FAIL $t (exit $status): see $log and $findings"
    grep -m1 -E 'ERROR|check failed|SUMMARY' "$log" || true
    return 1
  fi
  printf '  ok %-20s %6s exec/s  coverage %6s edges  corpus %s inputs\n' "$t" "${execs:-?}" "${cov:-?}" \
    "$(find "$work" -type f | wc -l)"
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each"
failed=0
parallel=${FUZZ_PARALLEL:-1}
pids=()
for t in "${targets[@]}"; do
  if [[ ! -f "fuzz/targets/$t.cpp" ]]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  run_one "$t" &
  pids+=($!)
  if [[ ${#pids[@]} -ge $parallel ]]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
