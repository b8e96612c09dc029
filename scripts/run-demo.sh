#!/usr/bin/env bash
# Installs what is missing, builds zelkor and runs the demo: zelkor-cat talking
# to zelkor-peer on loopback (TCP, UDP, encrypted, through a SOCKS5 proxy).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/install-deps.sh test
cmake -S . -B "$build" -DZELKOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zelkor zelkor-cat zelkor-peer
exec scripts/demo.sh "$build"
