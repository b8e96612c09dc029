#!/usr/bin/env bash
# Checks scripts/install-deps.sh against stand-ins for apt-get, dpkg-query
# and the service tools (first on PATH; nothing is installed or changed on
# the machine):
#   - every apt-get call waits for the dpkg lock (DPkg::Lock::Timeout), and a
#     refused lock of the package lists is waited out;
#   - it names the packages it installs, and dpkg's progress stays out;
#   - tinyproxy's service is not started during the install (policy-rc.d
#     answers 101) and is disabled after it; the policy file goes again;
#   - a failed install says which step failed and shows apt's error;
#   - the levels hold what they should (no netcat; python3 in bench).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
export STUB_DIR=$work ZELKOR_POLICY_RC_D=$work/policy-rc.d
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# Packages the stand-in dpkg-query reports installed: all but $STUB_MISSING.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
pkg=$(eval echo "\${$#}")
case " $STUB_MISSING " in *" $pkg "*) exit 1 ;; esac
printf 'install ok installed'
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/bash
echo "apt-get $*" >>"$STUB_DIR/calls"
case " $* " in
  *" update "*)
    if [[ ! -e $STUB_DIR/update-tried ]]; then
      touch "$STUB_DIR/update-tried"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
      exit 100
    fi
    echo "Reading package lists..." ;;
  *" install "*)
    if [[ -n ${STUB_INSTALL_FAILS:-} ]]; then
      echo "E: Unable to locate package $STUB_INSTALL_FAILS"
      exit 100
    fi
    for p in $STUB_MISSING; do
      echo "Selecting previously unselected package $p."
      echo "Preparing to unpack .../${p}_1.0_amd64.deb ..."
      echo "Unpacking $p (1.0) ..."
      echo "Setting up $p (1.0) ..."
    done
    # What tinyproxy's maintainer script does: ask whether it may start.
    if [[ " $STUB_MISSING " == *" tinyproxy "* ]]; then
      if [[ -x $ZELKOR_POLICY_RC_D ]] && { "$ZELKOR_POLICY_RC_D" tinyproxy start; [[ $? -eq 101 ]]; }; then
        echo "start refused" >>"$STUB_DIR/service"
      else
        echo "started" >>"$STUB_DIR/service"
      fi
    fi ;;
esac
SH
for tool in systemctl deb-systemd-helper update-rc.d service; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_DIR/service"\n' "$tool" >"$work/bin/$tool"
done
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work"/bin/*

run() {  # run LEVEL [locked]: install-deps.sh with the stand-ins; sets out and rc
  rm -f "$work/calls" "$work/service" "$work/update-tried"
  [[ ${2:-} == locked ]] || touch "$work/update-tried"
  rc=0
  out=$(PATH=$work/bin:$PATH scripts/install-deps.sh "$1" 2>&1) || rc=$?
}

echo "install-deps.sh, level test, the lists locked at first:"
STUB_MISSING="microsocks tinyproxy iproute2" run test locked
check "exits 0" test "$rc" -eq 0
check "names the packages" grep -q "installing 3 package(s) for 'test': microsocks tinyproxy iproute2" <<<"$out"
check "waits for the lock of the lists" grep -q "waiting" <<<"$out"
check "every apt-get call waits for the dpkg lock" \
  bash -c '! grep -v "DPkg::Lock::Timeout=[1-9]" "$1"' _ "$work/calls"
check "dpkg's progress stays out" bash -c '! grep -qE "Selecting previously|Unpacking|Setting up|Preparing to unpack" <<<"$1"' _ "$out"
check "tinyproxy's service is not started by the install" grep -qx "start refused" "$work/service"
check "tinyproxy's service is disabled" grep -qE "^(systemctl|deb-systemd-helper) disable.* tinyproxy.service" "$work/service"
check "tinyproxy's init script is disabled" grep -qx "update-rc.d tinyproxy disable" "$work/service"
check "the policy file is gone again" test ! -e "$ZELKOR_POLICY_RC_D"

echo "install-deps.sh, level test, nothing missing:"
STUB_MISSING="" run test
check "exits 0 without apt-get" bash -c '[[ $1 -eq 0 && ! -e $2 ]]' _ "$rc" "$work/calls"

echo "install-deps.sh, level bench, apt-get install failing:"
STUB_MISSING="python3 libuv1-dev" STUB_INSTALL_FAILS=python3 run bench
check "exits non-zero" test "$rc" -ne 0
check "says which step failed" grep -q "installing libuv1-dev python3 failed (apt-get exit 100)" <<<"$out"
check "shows apt's error" grep -q "E: Unable to locate package python3" <<<"$out"
check "leaves tinyproxy's service alone when it did not install it" test ! -e "$work/service"

echo "install-deps.sh levels:"
check "no netcat" bash -c '! grep -q netcat scripts/install-deps.sh'
check "python3 in the bench level" grep -qE '^bench=\(.*python3' scripts/install-deps.sh

if ((failures)); then
  echo "check-install-deps: $failures check(s) failed; install-deps.sh printed:" >&2
  echo "$out" >&2
  exit 1
fi
echo "check-install-deps: all checks passed"
