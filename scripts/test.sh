#!/usr/bin/env bash
# Sets up, builds and runs every check CI runs (.ci/run calls this):
#   1. the clang-format check of the C/C++ files changed since .ci/format-base;
#   2. build/: the normal build, its unit tests, then the functional tests
#      against its gateway (in the background from here on);
#   3. build-tsan/: ThreadSanitizer; its unit tests, then the multi-threaded
#      functional tests against its gateway (in the background);
#   4. build-asan/: AddressSanitizer and UndefinedBehaviorSanitizer with leak
#      detection; its unit tests and the command-line tests against its
#      gateway (the tests in which the gateway exits by itself, so that its
#      leaks are checked too);
#   5. the two functional runs' output, once both are done;
#   6. every fuzz target of fuzz/ for a short bounded time (scripts/fuzz.sh).
# Every build treats warnings as errors. The builds run at a lower priority
# than the functional tests beside them, which wait on timers.
#
# Arguments go to pytest for the full functional run (step 2), e.g.
# `./scripts/test.sh -k pooled`. Environment:
#   KOVAN_JOBS=N            parallel build and unit-test jobs (default: every core)
#   KOVAN_SETUP=0           skip scripts/setup.sh (the packages are known to be there)
#   KOVAN_PYTEST_WORKERS=N  run each functional suite on N pytest-xdist workers
#                           (default 0: one process; needs python3-pytest-xdist)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

./scripts/check_format.sh
if [ "${KOVAN_SETUP:-1}" != 0 ]; then
  ./scripts/setup.sh
fi
jobs="${KOVAN_JOBS:-$(nproc)}"

# Debian's interpreter: it sees python3-pytest and python3-nacl.
pytest_args=(-q -p no:cacheprovider)
if [ "${KOVAN_PYTEST_WORKERS:-0}" != 0 ]; then
  pytest_args+=(-n "$KOVAN_PYTEST_WORKERS" --dist loadfile)
fi
# The functional tests the gateway's threads matter most in: the Stratum
# server with a thread per miner, the template loop, the pool link and the
# dashboard server.
tsan_functional=(tests/functional/test_stratum_listener.py tests/functional/test_nonpooled.py
                 tests/functional/test_pooled.py tests/functional/test_block_submission.py
                 tests/functional/test_api_server.py tests/functional/test_api_router.py
                 tests/functional/test_api_access.py tests/functional/test_api_startup.py)

export TSAN_OPTIONS="suppressions=$root/.ci/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"

# Functional runs in the background, each in a process group of its own so
# that an early exit stops it together with every process it started.
background=()
stop_background() {
  for pid in "${background[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT
trap 'exit 130' INT TERM

# run_pytest NAME GATEWAY PYTEST-ARGUMENTS...: the functional tests against
# one gateway binary. A run that collects no test (pytest's exit 5, e.g. a -k
# that matches nothing) fails like any other.
run_pytest() {
  local name="$1" gateway="$2" rc=0
  shift 2
  KOVAN_GATEWAY_BIN="$gateway" /usr/bin/python3 -m pytest "${pytest_args[@]}" "$@" || rc=$?
  case "$rc" in
    0) ;;
    5) echo "$name: no test was collected (pytest exit 5); check the arguments" >&2 ;;
    *) echo "$name: failed (pytest exit $rc)" >&2 ;;
  esac
  return "$rc"
}

# functional NAME GATEWAY LOG PYTEST-ARGUMENTS...: run_pytest in the
# background, output to LOG; appends its pid to `background`.
functional() {
  local name="$1" gateway="$2" log="$3"
  shift 3
  set -m
  run_pytest "$name" "$gateway" "$@" >"$log" 2>&1 &
  background+=("$!")
  set +m
}

# finish PID NAME LOG: waits for a functional run and prints its output.
finish() {
  local rc=0
  wait "$1" || rc=$?
  echo "== $2 (exit $rc)"
  cat "$3"
  return "$rc"
}

configure() {  # configure DIR CMAKE-OPTIONS...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DKOVAN_WERROR=ON "$@" >/dev/null
}

build_and_unit_test() {  # build_and_unit_test DIR
  nice -n 10 cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVAN_SANITIZE=OFF -DKOVAN_TSAN=OFF
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVAN_SANITIZE=OFF -DKOVAN_TSAN=ON -DKOVAN_BENCH=OFF
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DKOVAN_SANITIZE=ON -DKOVAN_TSAN=OFF -DKOVAN_BENCH=OFF

build_and_unit_test build
functional "functional tests" "$root/build/gateway/kovan-gateway" build/functional.log tests/functional "$@"
functional_pid="${background[-1]}"

build_and_unit_test build-tsan
functional "functional tests under ThreadSanitizer" "$root/build-tsan/gateway/kovan-gateway" \
  build-tsan/functional.log "${tsan_functional[@]}"
tsan_pid="${background[-1]}"

build_and_unit_test build-asan
run_pytest "command-line tests under AddressSanitizer" "$root/build-asan/gateway/kovan-gateway" \
  tests/functional/test_cli.py

status=0
finish "$tsan_pid" "functional tests under ThreadSanitizer" build-tsan/functional.log || status=1
finish "$functional_pid" "functional tests" build/functional.log || status=1
background=()

# ---- Coverage-guided fuzzing: every target of fuzz/ (clang-14, a tree of its
# own) over its seed corpus for a short bounded time, after the functional
# runs so it takes no time from their timers; a finding fails the run. A
# longer run: scripts/fuzz.sh SECONDS.
FUZZ_PARALLEL=4 ./scripts/fuzz.sh "${KOVAN_FUZZ_SECONDS:-20}" || status=1
# ----

if [ "$status" -ne 0 ]; then
  echo "FAILED: a functional or fuzzing run failed; see its output above" >&2
fi
exit "$status"
