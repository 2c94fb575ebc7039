#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit tests in a normal build and
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# functional tests that drive the built binary on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVAN_SANITIZE=ON -DKOVAN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# ---- Coverage-guided fuzzing: every fuzz target of fuzz/ (clang-14, a tree
# of its own) over its seed corpus for a short bounded time; a finding fails
# the run. A longer run: scripts/fuzz.sh SECONDS.
FUZZ_PARALLEL=4 ./scripts/fuzz.sh "${KOVAN_FUZZ_SECONDS:-20}"
# ----

# Debian's interpreter: it sees python3-pytest and python3-nacl.
KOVAN_GATEWAY_BIN="$PWD/build/gateway/kovan-gateway" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/functional "$@"
