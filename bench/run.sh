#!/usr/bin/env bash
# One command for the side-by-side benchmark: configures and builds a Release
# (-O2) tree of its own, starts the echo server, runs the clients interleaved
# and prints one table (also written to bench-table.md in the build tree, or
# to --out FILE).
#
#   bench/run.sh [--quick] [--rounds N] [--clients zelkor,asio,libuv,epoll]
#                [--workloads W1,...,W7b] [--server-threads N] [--out FILE]
#
# workloads: W1 W2 W3 W4 W4u W5 W5g W6 W7a W7b (bench/README.md says what each is).
# --quick: one round with tiny counts (seconds in total), for CI.
# ZELKOR_BENCH_BUILD overrides the build directory (default build-bench).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZELKOR_BENCH_BUILD:-$root/build-bench}"
out="$build/bench-table.md"
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) pass+=(--quick); shift ;;
    --rounds|--clients|--workloads|--server-threads) pass+=("$1" "$2"); shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$build"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZELKOR_BUILD_BENCH=ON -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_TOOLS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target zelkor_echo_server bench_asio bench_libuv bench_epoll
# The zelkor client needs a working library; without it the other clients
# still run and the table shows the zelkor runs as failed.
if ! cmake --build "$build" -j"$jobs" --target bench_zelkor >"$build/bench_zelkor.build.log" 2>&1; then
  echo "run.sh: bench_zelkor did not build (see $build/bench_zelkor.build.log)" >&2
  rm -f "$build/bench/bench_zelkor"
fi

commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
exec python3 "$root/bench/harness.py" --bin "$build/bench" --out "$out" --raw "$build/bench-raw.json" \
  --commit "$commit" "${pass[@]+"${pass[@]}"}"
