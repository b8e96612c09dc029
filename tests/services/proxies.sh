#!/usr/bin/env bash
# Starts and stops the proxy servers of the proxy tests, on loopback only.
#
#   proxies.sh start DIR   writes configs into DIR, starts
#                            microsocks without authentication,
#                            microsocks with user name and password,
#                            tinyproxy open,
#                            tinyproxy with basic authentication,
#                          waits until each accepts connections and writes
#                          their ports and credentials to DIR/proxies.env
#   proxies.sh stop DIR    stops what start started (by the pids it saved)
#
# Every wait is bounded; start fails (and stops what it started) when a
# server does not come up.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z "$cmd" || -z "$dir" ]]; then
  echo "usage: proxies.sh start|stop DIR" >&2
  exit 2
fi

SOCKS_USER=zkuser
SOCKS_PASS=zkpass
HTTP_USER=zkhttp
HTTP_PASS=zksecret

# Prints the TCP port that process $1 listens on, or nothing.
listen_port() {
  ss -Hltnp 2>/dev/null | grep "pid=$1," | awk '{print $4}' | sed 's/.*://' | head -n1
}

# True once something accepts on 127.0.0.1:$1.
accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits (at most 10 s) until process $1 listens; prints its port.
wait_listening() {
  local pid=$1 port=""
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    port=$(listen_port "$pid")
    if [[ -n "$port" ]] && accepts "$port"; then
      echo "$port"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A port nobody on this host listens on now, from the ephemeral range.
unused_port() {
  local port
  for _ in $(seq 50); do
    port=$((40000 + RANDOM % 20000))
    if ! ss -Htan 2>/dev/null | awk '{print $4}' | grep -q ":$port\$"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

start_microsocks() {  # name [microsocks arguments...]
  local name=$1
  shift
  microsocks -i 127.0.0.1 -p 0 "$@" >"$dir/$name.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/$name.pid"
  wait_listening "$pid"
}

start_tinyproxy() {  # name [extra config lines...]
  local name=$1
  shift
  local port pid
  # tinyproxy needs a fixed port: try a few unused ones.
  for _ in 1 2 3 4 5; do
    port=$(unused_port)
    {
      echo "Port $port"
      echo "Listen 127.0.0.1"
      echo "Allow 127.0.0.1"
      echo "Timeout 60"
      echo "MaxClients 64"
      echo "LogLevel Info"
      echo "LogFile \"$dir/$name.log\""
      # No ConnectPort line: CONNECT is allowed to every port (the test
      # peers listen on ephemeral ones).
      for line in "$@"; do echo "$line"; done
    } >"$dir/$name.conf"
    tinyproxy -d -c "$dir/$name.conf" >>"$dir/$name.out" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/$name.pid"
    if wait_listening "$pid" >/dev/null; then
      echo "$port"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}

stop_all() {
  local f pid
  for f in "$dir"/*.pid; do
    [[ -e "$f" ]] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    stop_all
    rm -f "$dir/proxies.env"
    trap 'stop_all' ERR
    socks_open=$(start_microsocks socks_open)
    socks_auth=$(start_microsocks socks_auth -u "$SOCKS_USER" -P "$SOCKS_PASS")
    http_open=$(start_tinyproxy http_open)
    http_auth=$(start_tinyproxy http_auth "BasicAuth $HTTP_USER $HTTP_PASS")
    trap - ERR
    {
      echo "SOCKS_OPEN_PORT=$socks_open"
      echo "SOCKS_AUTH_PORT=$socks_auth"
      echo "SOCKS_USER=$SOCKS_USER"
      echo "SOCKS_PASS=$SOCKS_PASS"
      echo "HTTP_OPEN_PORT=$http_open"
      echo "HTTP_AUTH_PORT=$http_auth"
      echo "HTTP_USER=$HTTP_USER"
      echo "HTTP_PASS=$HTTP_PASS"
    } >"$dir/proxies.env.tmp"
    mv "$dir/proxies.env.tmp" "$dir/proxies.env"
    cat "$dir/proxies.env"
    ;;
  stop)
    [[ -d "$dir" ]] && stop_all
    rm -f "$dir/proxies.env"
    ;;
  *)
    echo "usage: proxies.sh start|stop DIR" >&2
    exit 2
    ;;
esac
