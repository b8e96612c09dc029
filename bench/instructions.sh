#!/usr/bin/env bash
# Instructions per operation, counted by callgrind, for every client against
# the echo server (which runs natively).
#
#   bench/instructions.sh [--bin DIR] [--clients zelkor,asio,libuv,epoll]
#                         [--workloads W1,W2,W4,W5] [--count N] [--storm-count N]
#
# zelkor: its loop thread only (the thread running the library's loop
# function). asio, libuv, epoll: the whole process, every thread. Each
# client's figure includes its own check of every echo. Per operation: the instructions divided by the echoes the
# client reports (W1, W2 round trips, W4 datagrams), or by --storm-count for
# W5 connections. Defaults: 20,000 operations, 4,000 connections for W5.
#
# --bin: a directory holding the bench binaries; without it the script
# configures and builds the Release tree bench/run.sh uses (build-bench, or
# ZELKOR_BENCH_BUILD). It prints figures only; nothing is compared with a
# threshold.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin=""
clients="zelkor,asio,libuv,epoll"
workloads="W1,W2,W4,W5"
count=20000
storm=4000
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    --workloads) workloads="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --storm-count) storm="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "instructions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }

if [ -z "$bin" ]; then
  build="${ZELKOR_BENCH_BUILD:-$root/build-bench}"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZELKOR_BUILD_BENCH=ON -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_TOOLS=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
  targets=(--target zelkor_echo_server)
  for c in ${clients//,/ }; do targets+=(--target "bench_$c"); done
  cmake --build "$build" -j6 "${targets[@]}" >"$build/instructions.build.log" 2>&1 ||
    { tail -30 "$build/instructions.build.log" >&2; exit 1; }
  bin="$build/bench"
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The echo server, natively, on 127.0.0.1; its LISTEN line gives the ports.
"$bin/zelkor_echo_server" --threads 4 --max-seconds 3600 >"$work/listen" &
server_pid=$!
listen=""
for _ in $(seq 100); do
  listen=$(grep -m1 '^LISTEN' "$work/listen" || true)
  [ -n "$listen" ] && break
  sleep 0.1
done
port() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$listen"; }
tcp=$(port tcp); udp=$(port udp); crypt=$(port crypt)
[ -n "$tcp" ] && [ -n "$udp" ] || { echo "instructions.sh: echo server did not start: $listen" >&2; exit 1; }

total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }

# Prints "instructions operations" for one client run, or fails.
measure() {
  local client="$1" workload="$2" dir="$work/$1-$2"
  local n="$count"
  [ "$workload" = W5 ] && n="$storm"
  mkdir -p "$dir"
  if ! valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$dir/cg.%p" \
      "$bin/bench_$client" --workload "$workload" --host 127.0.0.1 --port "$tcp" --udp-port "$udp" \
      --crypt-port "$crypt" --timeout 900 --seconds 600 --count "$n" >"$dir/out" 2>"$dir/err"; then
    grep -m1 ERROR "$dir/err" >&2 || tail -3 "$dir/err" >&2
    return 1
  fi
  # One file per thread; its "summary:" (or "totals:") line is its instruction
  # count. zelkor's loop thread is the one whose calls include the library's
  # loop function (Zelkor::IOCPLoop); failing that, the busiest thread.
  local files=("$dir"/cg.*) ir
  if [ "$client" = zelkor ]; then
    local loop
    loop=$(grep -l 'fn=([0-9]*) Zelkor::IOCPLoop(' "${files[@]}" | head -1 || true)
    if [ -n "$loop" ]; then
      ir=$(total "$loop")
    else
      ir=$(for f in "${files[@]}"; do total "$f"; done | sort -n | tail -1)
    fi
  else
    ir=$(for f in "${files[@]}"; do total "$f"; done | awk '{ s += $1 } END { print s }')
  fi
  local ops="$n"
  if [ "$workload" != W5 ]; then
    ops=$(sed -n 's/^RESULT .* metric=echoes value=\([0-9.]*\)$/\1/p' "$dir/out" | head -1)
    [ -n "$ops" ] || ops="$n"
  fi
  echo "$ir $ops"
}

declare -A cell
for w in ${workloads//,/ }; do
  for c in ${clients//,/ }; do
    if r=$(measure "$c" "$w"); then
      cell[$w,$c]=$(awk '{ printf "%\047.0f", $1 / $2 }' <<<"$r")
      echo "# $w $c: $(awk '{ printf "%d instructions / %d operations", $1, $2 }' <<<"$r")" >&2
    else
      cell[$w,$c]="failed"
    fi
  done
done

unit() {
  case "$1" in
    W4|W4u) echo "per datagram" ;;
    W5) echo "per connection" ;;
    *) echo "per round trip" ;;
  esac
}
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
if [ -n "${build:-}" ]; then
  commit="commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
else
  commit="binaries in $bin"
fi
echo "instructions per operation (callgrind; $count operations, $storm for W5;"
echo "zelkor: loop thread; others: whole process)"
echo "machine: $(nproc) CPUs, $model, Linux $(uname -r); $commit; $(date -u '+%Y-%m-%d %H:%M') UTC"
echo
header="| |"; rule="|---|"
for c in ${clients//,/ }; do header="$header $c |"; rule="$rule---|"; done
echo "$header"
echo "$rule"
for w in ${workloads//,/ }; do
  line="| $w, $(unit "$w") |"
  for c in ${clients//,/ }; do line="$line ${cell[$w,$c]} |"; done
  echo "$line"
done
