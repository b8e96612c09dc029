#!/usr/bin/env bash
# Installs what is missing, builds zelkor and its tools and runs the demo:
# zelkor-cat talking to zelkor-peer on loopback (TCP, UDP, encrypted, through
# SOCKS5 and HTTP CONNECT proxies).
# Usage: scripts/run-demo.sh [BUILD_DIR]   (default build-demo: a directory of
# its own, so that scripts/test.sh's build keeps its tests)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
build=${1:-build-demo}
scripts/install-deps.sh test
jobs=${ZELKOR_JOBS:-$(nproc)}
mkdir -p "$build/logs"
start=$SECONDS
if ! step_run configure "$build/logs/configure.log" cmake -S . -B "$build" -DZELKOR_BUILD_TESTS=OFF \
  -DZELKOR_BUILD_TOOLS=ON -DZELKOR_BUILD_SOAK=OFF; then
  cat "$build/logs/configure.log"
  echo "run-demo.sh: configuring $build failed"
  exit 1
fi
if ! step_run build "$build/logs/build.log" cmake --build "$build" -j"$jobs" \
  --target zelkor zelkor-cat zelkor-peer; then
  step_show_build_log "$build/logs/build.log"
  echo "run-demo.sh: the build of $build failed"
  exit 1
fi
echo "run-demo.sh: built the library, zelkor-cat and zelkor-peer in $build ($(step_time $((SECONDS - start))))"
exec scripts/demo.sh "$build"
