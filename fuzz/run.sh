#!/bin/sh
# Builds the fuzzers with clang into BUILD_DIR and runs each for SECONDS
# (default 60). Fails on any crash, check failure, leak or timeout.
#
#   fuzz/run.sh BUILD_DIR [SECONDS] [extra cmake arguments...]
#
# Each fuzzer NAME_fuzzer starts from the seeds in fuzz/corpus/NAME; what it
# finds on the way goes to BUILD_DIR/fuzz/work/NAME, so the committed seeds
# stay as they are. Crash inputs land in BUILD_DIR/fuzz/artifacts.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS] [cmake arguments...]" >&2
  exit 2
fi
build=$1
shift
seconds=60
if [ $# -gt 0 ]; then
  seconds=$1
  shift
fi
case $seconds in
  '' | *[!0-9]*) echo "$0: SECONDS must be a whole number" >&2; exit 2 ;;
esac

src=$(cd "$(dirname "$0")/.." && pwd)
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$src" -B "$build" \
  -DZELKOR_BUILD_FUZZ=ON -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_TOOLS=OFF \
  -DZELKOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" --target zelkor_fuzzers -j8

status=0
for seeds in "$src"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  fuzzer="$build/fuzz/${name}_fuzzer"
  work="$build/fuzz/work/$name"
  artifacts="$build/fuzz/artifacts"
  log="$build/fuzz/$name.log"
  mkdir -p "$work" "$artifacts"
  echo "== ${name}_fuzzer for ${seconds}s"
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -error_exitcode=77 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  else
    status=1
    echo "${name}_fuzzer FAILED; log: $log" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $status
