#!/usr/bin/env bash
# demo.sh - a short tour of zelkor on loopback: zelkor-cat (a host of the
# library) talks to zelkor-peer (an echo peer) over TCP, UDP, an encrypted
# connection, a SOCKS5 proxy and an HTTP CONNECT proxy, and prints what
# happens.
#
#   scripts/demo.sh [BUILD_DIR]     (default: build; nothing is built here)
#
# Everything started here listens on 127.0.0.1 only, every wait is bounded,
# and everything is stopped on exit. Exits non-zero when an exchange failed.
set -uo pipefail

build=${1:-build}
peer="$build/tools/zelkor-peer"
cat="$build/tools/zelkor-cat"
for exe in "$peer" "$cat"; do
  if [[ ! -x "$exe" ]]; then
    echo "demo: $exe not found; build first (cmake --build $build)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-demo.XXXXXX")
pids=()
failed=0
passed=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts zelkor-peer with the given options; sets peer_tcp and peer_udp from
# the line it prints.
start_peer() {
  local name=peer${#pids[@]} line=""
  "$peer" --timeout 120 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    line=$(grep -m1 '^zelkor-peer listening' "$work/$name.out" 2>/dev/null)
    [[ -n "$line" ]] && break
    sleep 0.05
  done
  if [[ -z "$line" ]]; then
    echo "demo: zelkor-peer did not start: $(cat "$work/$name.err")" >&2
    exit 1
  fi
  peer_tcp=$(sed -n 's/.*tcp=\([0-9]*\).*/\1/p' <<<"$line")
  peer_udp=$(sed -n 's/.*udp=\([0-9]*\).*/\1/p' <<<"$line")
}

# Starts microsocks on an ephemeral port; sets socks_port.
start_socks() {
  microsocks -i 127.0.0.1 -p 0 "$@" >"$work/socks${#pids[@]}.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  socks_port=""
  for _ in $(seq 100); do
    socks_port=$(ss -Hltnp 2>/dev/null | grep "pid=$pid," | awk '{print $4}' | sed 's/.*://' | head -n1)
    [[ -n "$socks_port" ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

# Starts tinyproxy (HTTP CONNECT) on a free port; sets http_port. tinyproxy
# wants its port in the configuration, so a few unused ones are tried.
start_http_proxy() {
  local conf pid
  for _ in 1 2 3 4 5; do
    http_port=$((40000 + RANDOM % 20000))
    ss -Htan 2>/dev/null | awk '{print $4}' | grep -q ":$http_port\$" && continue
    conf="$work/tinyproxy$http_port.conf"
    {
      echo "Port $http_port"
      echo "Listen 127.0.0.1"
      echo "Allow 127.0.0.1"
      echo "Timeout 30"
      echo "LogFile \"$work/tinyproxy$http_port.log\""
    } >"$conf"  # no ConnectPort line: CONNECT may reach any port
    tinyproxy -d -c "$conf" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if ss -Hltnp 2>/dev/null | grep -q "pid=$pid,"; then
        return 0
      fi
      sleep 0.05
    done
  done
  return 1
}

# Runs one exchange: title, the input lines, then zelkor-cat's arguments.
exchange() {
  local title=$1 input=$2
  shift 2
  echo
  echo "== $title"
  echo "   \$ zelkor-cat $*"
  local status
  printf '%b' "$input" | timeout 30 "$cat" "$@" 2>&1 | sed 's/^/   /'
  status=${PIPESTATUS[1]}
  if [[ $status -eq 0 ]]; then
    echo "   -> ok"
    passed=$((passed + 1))
  else
    echo "   -> FAILED (exit $status)"
    failed=$((failed + 1))
  fi
}

start_peer --tcp 0 --udp 0
echo "zelkor-peer (echo) on tcp=$peer_tcp udp=$peer_udp"
plain_tcp=$peer_tcp
exchange "TCP: four segments, echoed one by one" 'hello\nzelkor\n\nthe last line\n' \
  --uri 7 127.0.0.1 "$peer_tcp"
exchange "UDP: three datagrams" 'ping\npong\nzelkor over udp\n' --udp 127.0.0.1 "$peer_udp"

start_peer --tcp 0 --crypt 100:101
echo
echo "zelkor-peer (encrypted, key exchange uris 100:101) on tcp=$peer_tcp"
crypt_tcp=$peer_tcp
exchange "Encrypted TCP: RSA key exchange, then RC4 both ways" 'secret one\nsecret two\n' \
  --crypt 100:101 127.0.0.1 "$crypt_tcp"

if command -v microsocks >/dev/null; then
  if start_socks; then
    echo
    echo "microsocks (SOCKS5, no authentication) on port $socks_port"
    exchange "TCP through SOCKS5" 'via the proxy\n' --socks5 "127.0.0.1:$socks_port" \
      127.0.0.1 "$plain_tcp"
  else
    echo "demo: microsocks did not start" >&2
    failed=$((failed + 1))
  fi
  if start_socks -u demo -P demo-password; then
    echo
    echo "microsocks (SOCKS5, user name and password) on port $socks_port"
    echo "   credentials come from ZELKOR_PROXY_USER / ZELKOR_PROXY_PASSWORD"
    ZELKOR_PROXY_USER=demo ZELKOR_PROXY_PASSWORD=demo-password \
      exchange "Encrypted TCP through SOCKS5 with authentication" 'authenticated\n' \
      --socks5 "127.0.0.1:$socks_port" 127.0.0.1 "$crypt_tcp" --crypt 100:101
  fi
else
  echo
  echo "== SOCKS5: skipped (microsocks is not installed)"
fi

if command -v tinyproxy >/dev/null; then
  if start_http_proxy; then
    echo
    echo "tinyproxy (HTTP CONNECT) on port $http_port"
    exchange "TCP through an HTTP CONNECT proxy" 'tunnelled\n' --http-proxy "127.0.0.1:$http_port" \
      127.0.0.1 "$plain_tcp"
  else
    echo "demo: tinyproxy did not start" >&2
    failed=$((failed + 1))
  fi
else
  echo
  echo "== HTTP CONNECT: skipped (tinyproxy is not installed)"
fi

echo
echo "demo: $passed exchange(s) ok, $failed failed"
[[ $failed -eq 0 ]]
