#!/usr/bin/env bash
# Builds zelkor-soak and runs it on loopback, with a real SOCKS5 proxy
# (microsocks) for the proxied connections.
#
#   scripts/soak.sh BUILD_DIR [--short|--long] [zelkor-soak options...]
#
#   --short  about a minute: the CI run (default)
#   --long   a few minutes, more connections and longer ones: the figures
#            of docs/reliability.md
#
# Prints zelkor-soak's figures and exits with its status: 0 when every
# must-be-zero figure is zero, 1 when one is not, 2 when it could not start.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
if [[ -z "$build" || "$build" == --* ]]; then
  echo "usage: scripts/soak.sh BUILD_DIR [--short|--long] [zelkor-soak options...]" >&2
  exit 2
fi
shift
mode=short
if [[ "${1:-}" == "--short" || "${1:-}" == "--long" ]]; then
  mode=${1#--}
  shift
fi

jobs=${ZELKOR_JOBS:-$(nproc)}
((jobs > 8)) && jobs=8
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -DZELKOR_WERROR=ON -DZELKOR_BUILD_SOAK=ON >/dev/null
fi
cmake --build "$build" -j"$jobs" --target zelkor-soak >/dev/null
soak="$build/soak/zelkor-soak"

case "$mode" in
  short) args=(--duration 45) ;;
  long) args=(--duration 240 --tcp 1500 --crypt 128 --udp 96 --proxied 128 --faults 4 --segments 16:64
              --casts 12 --hostile-rounds 3 --trickles 8 --trickle-ms 5000 --honest 4 --pacers 4
              --pace-segments 400) ;;
esac

proxy_pid=""
stop_proxy() {
  if [[ -n "$proxy_pid" ]]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
}
trap stop_proxy EXIT

# Prints the port process $1 listens on, waiting at most 10 s.
listening_port() {
  local port=""
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 1
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$1," | awk '{print $4}' | sed 's/.*://' | head -n1)
    if [[ -n "$port" ]]; then
      echo "$port"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

if command -v microsocks >/dev/null 2>&1; then
  microsocks -i 127.0.0.1 -p 0 >/dev/null 2>&1 &
  proxy_pid=$!
fi
if [[ -n "$proxy_pid" ]] && port=$(listening_port "$proxy_pid"); then
  args+=(--socks5 "127.0.0.1:$port")
else
  echo "soak.sh: no SOCKS5 proxy (microsocks); running without proxied connections" >&2
fi

echo "soak.sh: $soak ${args[*]} $*"
set +e
"$soak" "${args[@]}" "$@"
status=$?
set -e
exit "$status"
