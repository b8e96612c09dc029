#!/usr/bin/env bash
# Installs what building and testing zelkor needs on Debian 12.
# Usage: scripts/install-deps.sh [base|test|all]
#   base: compiler, CMake, OpenSSL, GoogleTest (build and unit tests)
#   test: base + the proxy servers the integration tests start
#   all:  test + clang/libFuzzer, the Windows cross toolchain and wine, and the
#         benchmark's libraries
set -euo pipefail
level=${1:-test}
base=(build-essential cmake pkg-config libssl-dev libgtest-dev libgmock-dev googletest)
test=(microsocks tinyproxy netcat-openbsd iproute2)
extra=(clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgcrypt20-dev
       wine wine64 libasio-dev libuv1-dev)
pkgs=("${base[@]}")
case "$level" in
  base) ;;
  test) pkgs+=("${test[@]}") ;;
  all) pkgs+=("${test[@]}" "${extra[@]}") ;;
  *) echo "install-deps.sh: unknown level '$level' (base|test|all)" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
