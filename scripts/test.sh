#!/usr/bin/env bash
# Installs what the tests need, builds zelkor and runs the whole test suite.
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# ZELKOR_SANITIZE=address|thread selects a sanitizer build.
#
# A passing run prints a short summary: what was built, how many tests
# passed, how long it took. A failure prints what failed: the compiler's
# messages, or each failed test's output. The full logs stay in
# BUILD_DIR/logs/. Zero tests is a failure too. ZELKOR_JOBS: parallel build
# and test jobs (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
build=${1:-build}
shift || true
scripts/install-deps.sh test
jobs=${ZELKOR_JOBS:-$(nproc)}
logs=$build/logs
mkdir -p "$logs"
start=$SECONDS

# The tests and the tools they drive are always on: a build directory made
# by hand or by another script with them off would otherwise run nothing.
# The debug asserts are on too, so that the suite runs them (extra arguments
# may turn them off again).
if ! step_run configure "$logs/configure.log" cmake -S . -B "$build" -DZELKOR_WERROR=ON \
  -DZELKOR_SANITIZE="${ZELKOR_SANITIZE:-}" -DZELKOR_BUILD_TESTS=ON -DZELKOR_BUILD_TOOLS=ON \
  -DZELKOR_ASSERTS=ON "$@"; then
  cat "$logs/configure.log"
  echo "test.sh: configuring $build failed"
  exit 1
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
type=$(cache CMAKE_BUILD_TYPE)
what="${type:-RelWithDebInfo}, warnings as errors"
if [[ $(cache ZELKOR_ASSERTS) == ON ]]; then what+=", debug asserts"; fi
what+=", $(sed -n 's/.*zelkor: platform [a-z0-9]*, crypto \([a-z]*\).*/\1/p' "$logs/configure.log") crypto"
case $(cache ZELKOR_SANITIZE) in
  address) what+=", AddressSanitizer + UBSan" ;;
  thread) what+=", ThreadSanitizer" ;;
esac

build_start=$SECONDS
if ! step_run build "$logs/build.log" cmake --build "$build" -j"$jobs"; then
  step_show_build_log "$logs/build.log"
  echo "test.sh: the build of $build ($what) failed"
  exit 1
fi
compiled=$(grep -cE 'Building CXX|Linking CXX' "$logs/build.log" || true)
if ((compiled == 0)); then
  echo "test.sh: $build ($what) is up to date"
else
  echo "test.sh: built $build ($what): $compiled steps, $(step_time $((SECONDS - build_start)))"
fi

test_start=$SECONDS
status=0
step_run tests "$logs/ctest.log" ctest --test-dir "$build" -j"$jobs" --output-on-failure \
  --timeout 120 --no-tests=error || status=$?
result=$(grep -E '^[0-9]+% tests passed' "$logs/ctest.log" || true)
total=$(sed -nE 's/.* out of ([0-9]+)$/\1/p' <<<"$result")
failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed.*/\1/p' <<<"$result")
took=$(step_time $((SECONDS - test_start)))
if [[ $status -ne 0 || -z $total || $total -eq 0 ]]; then
  step_show_ctest_log "$logs/ctest.log"
  if [[ -z $total || $total -eq 0 ]]; then
    echo "test.sh: no tests ran in $build"
  else
    echo "test.sh: $failed of $total tests failed in $build ($took)"
  fi
  exit 1
fi
echo "test.sh: $total tests passed in $took; $(step_time $((SECONDS - start))) in all"
