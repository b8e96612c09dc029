#!/usr/bin/env bash
# Installs what the tests need, builds zelkor and runs the whole test suite.
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# ZELKOR_SANITIZE=address|thread selects a sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
scripts/install-deps.sh test
jobs=$(nproc)
cmake -S . -B "$build" -DZELKOR_WERROR=ON -DZELKOR_SANITIZE="${ZELKOR_SANITIZE:-}" "$@" >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest -j"$jobs" --output-on-failure --timeout 120
