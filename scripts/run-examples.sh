#!/usr/bin/env bash
# Runs the example hosts of examples/ against zelkor-peer on loopback: the
# echo client against an echo peer and against a port where nothing listens;
# the encrypted client through the real SOCKS5 proxies the tests use
# (tests/services/proxies.sh: one open, one with a user name and password),
# with and without the credentials. Each run must end as it should, within
# its own 5 s bound.
#
#   scripts/run-examples.sh [BUILD_DIR]   (default build; builds the examples if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target echo_client crypt_socks5_client >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-examples.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  tests/services/proxies.sh stop "$work/proxies" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_peer OPTIONS...: a zelkor-peer on an ephemeral port; sets peer_tcp.
start_peer() {
  local out=$work/peer${#pids[@]}.out
  "$build/tools/zelkor-peer" --tcp 0 --timeout 120 "$@" >"$out" 2>&1 &
  pids+=($!)
  peer_tcp=""
  for _ in $(seq 100); do
    peer_tcp=$(sed -n 's/^zelkor-peer listening tcp=\([0-9]*\).*/\1/p' "$out")
    [[ -n $peer_tcp ]] && return 0
    sleep 0.05
  done
  echo "run-examples: zelkor-peer did not start: $(cat "$out")" >&2
  exit 1
}

failed=0
# expect STATUS PATTERN COMMAND...: the command exits with STATUS and prints
# a line matching PATTERN (stdout and stderr together).
expect() {
  local want=$1 pattern=$2 rc=0 out
  shift 2
  out=$(timeout 20 "$@" 2>&1) || rc=$?
  if [[ $rc -eq $want ]] && grep -qE "$pattern" <<<"$out"; then
    echo "run-examples: ok: ${*#"$build"/} -> $out"
  else
    echo "run-examples: FAILED: $* (exit $rc, wanted $want and /$pattern/):" >&2
    echo "$out" | sed 's/^/  /' >&2
    failed=$((failed + 1))
  fi
}

start_peer
plain=$peer_tcp
start_peer --crypt 100:101
crypt=$peer_tcp
tests/services/proxies.sh start "$work/proxies" >/dev/null
# shellcheck source=/dev/null
source "$work/proxies/proxies.env"
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 9)

echo_client=$build/examples/echo_client
crypt_client=$build/examples/crypt_socks5_client
expect 0 '^echo from 127\.0\.0\.1:[0-9]+: "hello, zelkor"$' "$echo_client" 127.0.0.1 "$plain"
expect 1 'connection failed: EV_ERROR 1225$' "$echo_client" 127.0.0.1 "$closed"
expect 0 '^encrypted echo through the proxy: "hello through the tunnel"$' \
  "$crypt_client" 127.0.0.1 "$crypt" 127.0.0.1 "$SOCKS_OPEN_PORT"
expect 0 '^encrypted echo through the proxy: "hello through the tunnel"$' \
  env ZELKOR_PROXY_USER="$SOCKS_USER" ZELKOR_PROXY_PASSWORD="$SOCKS_PASS" \
  "$crypt_client" 127.0.0.1 "$crypt" 127.0.0.1 "$SOCKS_AUTH_PORT"
expect 1 'the proxy refused the authentication$' \
  "$crypt_client" 127.0.0.1 "$crypt" 127.0.0.1 "$SOCKS_AUTH_PORT"
expect 1 'the key exchange failed' "$crypt_client" 127.0.0.1 "$plain" 127.0.0.1 "$SOCKS_OPEN_PORT"

if ((failed)); then
  echo "run-examples: $failed run(s) failed" >&2
  exit 1
fi
echo "run-examples: all runs ended as they should"
