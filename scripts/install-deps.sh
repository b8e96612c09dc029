#!/usr/bin/env bash
# Installs what building and testing zelkor needs on Debian 12.
# Usage: scripts/install-deps.sh [base|test|bench|all]
#   base:  compiler, CMake, OpenSSL, GoogleTest (build and unit tests)
#   test:  base + the proxy servers the integration tests start
#   bench: base + the benchmark's libraries and python3 (bench/run.sh)
#   all:   test + bench + clang/libFuzzer, the Windows cross toolchain and wine
#
# Installs only what is missing, and names it. When another apt holds the
# package locks (unattended upgrades on a machine's first boot), it waits for
# them, up to 10 minutes. apt's and dpkg's own output goes to a log that is
# shown only when a step fails.
#
# tinyproxy is installed for the tests, which start their own instances: when
# this script installs it, the system service that the package sets up (on
# port 8888) is not started, and it is disabled.
set -euo pipefail
level=${1:-test}
base=(build-essential cmake pkg-config libssl-dev libgtest-dev libgmock-dev googletest)
test=(microsocks tinyproxy iproute2)
bench=(libasio-dev libuv1-dev python3)
extra=(clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgcrypt20-dev
       wine wine64)
pkgs=("${base[@]}")
case "$level" in
  base) ;;
  test) pkgs+=("${test[@]}") ;;
  bench) pkgs+=("${bench[@]}") ;;
  all) pkgs+=("${test[@]}" "${bench[@]}" "${extra[@]}") ;;
  *) echo "install-deps.sh: unknown level '$level' (base|test|bench|all)" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
lock_wait=600  # seconds
log=$(mktemp "${TMPDIR:-/tmp}/zelkor-install-deps.XXXXXX")
# Where invoke-rc.d asks whether a package may start its service.
policy=${ZELKOR_POLICY_RC_D:-/usr/sbin/policy-rc.d}
own_policy=0
cleanup() {
  ((own_policy)) && $SUDO rm -f "$policy"
  rm -f "$log" "$log.step"
}
trap cleanup EXIT

# apt_step WHAT ARGS...: runs apt-get ARGS, its output into the log. The
# dpkg lock is waited for by apt itself (DPkg::Lock::Timeout); the lock of
# the package lists, which `apt-get update` takes, is not covered by that
# option, so a refusal for a lock is tried again until lock_wait is over.
apt_step() {
  local what=$1 rc waited=0 said=0
  shift
  for ((;;)); do
    rc=0
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=$lock_wait \
      -o Dpkg::Use-Pty=0 "$@" >"$log.step" 2>&1 </dev/null || rc=$?
    cat "$log.step" >>"$log"
    ((rc == 0)) && return 0
    if grep -q 'Could not get lock' "$log.step" && ((waited < lock_wait)); then
      if ((!said)); then
        echo "install-deps: apt is busy (another apt-get, or unattended upgrades); waiting for it"
        said=1
      fi
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    echo "install-deps: $what failed (apt-get exit $rc); its last lines:" >&2
    tail -n 25 "$log.step" | sed 's/^/  /' >&2
    exit 1
  done
}

tinyproxy_new=0
[[ " ${missing[*]} " == *" tinyproxy "* ]] && tinyproxy_new=1
if ((tinyproxy_new)) && [[ ! -e $policy ]]; then
  # 101: "action forbidden"; no package of this install starts a service.
  printf '#!/bin/sh\n# written by zelkor scripts/install-deps.sh while it installs packages\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi

echo "install-deps: installing ${#missing[@]} package(s) for '$level': ${missing[*]}"
apt_step "updating the package lists (apt-get update)" update
apt_step "installing ${missing[*]}" install "${missing[@]}"

if ((tinyproxy_new)); then
  # The package enables its service for systemd and for the init scripts.
  if [[ -d /run/systemd/system ]]; then
    $SUDO systemctl disable --now tinyproxy.service >>"$log" 2>&1 || true
  else
    $SUDO deb-systemd-helper disable tinyproxy.service >>"$log" 2>&1 || true
    $SUDO service tinyproxy stop >>"$log" 2>&1 || true
  fi
  $SUDO update-rc.d tinyproxy disable >>"$log" 2>&1 || true
  echo "install-deps: tinyproxy's system service is disabled and stopped (the tests start their own)"
fi
echo "install-deps: done"
