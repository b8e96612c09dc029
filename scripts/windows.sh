#!/usr/bin/env bash
# windows.sh BUILD_DIR - cross-builds zelkor for 64-bit Windows with
# mingw-w64 (crypto on libgcrypt, everything statically linked), checks what
# zelkor.dll exports, and runs the whole test suite under wine.
#
# Every test runs in its own wine process, in one of several wine prefixes
# under BUILD_DIR/wine (see the runner below), with WINEDEBUG=-all and no
# display; every wineserver started is stopped at the end. Exits non-zero
# when the build, the export check, a test or an interop run fails.
# Environment: ZELKOR_JOBS (parallel build jobs, default 8),
# ZELKOR_WINE_TEST_JOBS (tests run at once, one wine prefix each, default 8),
# ZELKOR_TEST_TIMEOUT (seconds per test, default 120), ZELKOR_CTEST_ARGS
# (extra ctest arguments, e.g. "-R Crypto"), ZELKOR_NATIVE_PEER (a Linux
# build's tools/zelkor-peer: zelkor-cat.exe then talks to it over loopback,
# plain, encrypted and UDP). zelkor-cat.exe talks the same way to this
# build's zelkor-peer.exe under wine whenever it was built.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
src_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
jobs=${ZELKOR_JOBS:-8}
slots=${ZELKOR_WINE_TEST_JOBS:-8}
test_timeout=${ZELKOR_TEST_TIMEOUT:-120}
triple=x86_64-w64-mingw32

# ---- the wine runner --------------------------------------------------------------
# ctest starts every test program through BUILD_DIR/wine/run (the build's
# CMAKE_CROSSCOMPILING_EMULATOR). It runs the program in the first free of
# `slots` wine prefixes, each with its own wineserver, one program per prefix
# at a time. One program per wineserver because libgcrypt's Windows entropy
# gatherer (the first key generation of a process) enumerates every handle of
# the system, and wine 8's wineserver crashes when another of its processes
# starts or exits during that enumeration.
# A server session starts with wineboot, its output sent to /dev/null: the
# session's services (services.exe, explorer.exe, ...) inherit the standard
# handles of its first program, and a test's output pipe they kept open would
# make ctest wait for ever. A server stays 30 s after its last program.
write_runner() {
  mkdir -p "$wine_dir"
  cat >"$runner" <<RUNNER
#!/usr/bin/env bash
# Written by scripts/windows.sh: runs one Windows program under wine.
set -u
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="  # no runtime installers
unset DISPLAY WAYLAND_DISPLAY
for ((;;)); do
  for ((i = 0; i < $slots; ++i)); do
    exec {lock}>"$wine_dir/slot\$i.lock"
    if flock -n "\$lock"; then
      export WINEPREFIX="$wine_dir/prefix\$i"
      mkdir -p "\$WINEPREFIX"
      if "$wineserver" -p30 </dev/null >/dev/null 2>&1 {lock}>&-; then
        timeout 180 "$wine" wineboot -i </dev/null >/dev/null 2>&1 {lock}>&-
      fi
      "$wine" "\$@" {lock}>&-
      exit \$?
    fi
    exec {lock}>&-
  done
  sleep 0.05
done
RUNNER
  chmod +x "$runner"
}

# ---- cross build ----------------------------------------------------------------
generator=()
if command -v ninja >/dev/null 2>&1 && [[ ! -f $build_dir/CMakeCache.txt ]]; then
  generator=(-G Ninja)
fi
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver || command -v wineserver)
wine_dir=$build_dir/wine
runner=$wine_dir/run
write_runner
cmake -S "$src_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$runner" -DZELKOR_WERROR=ON -DZELKOR_TEST_TIMEOUT="$test_timeout"
cmake --build "$build_dir" -j"$jobs"

status=0

# ---- exports of zelkor.dll ----------------------------------------------------------
# Exactly the nine functions (extern "C", undecorated on x64) and the three
# exported members of the records.
expected_exports=(
  ConnClose ConnConnect ConnCreate ConnSend PacketAlloc PacketRelease
  UnregEvHandler ZelkorInit ZelkorUninit
  _ZN6Zelkor6PacketaSERKS0_        # Zelkor::Packet::operator=
  _ZN6Zelkor8ConnAttr14MAX_EXTENSIONSE  # Zelkor::ConnAttr::MAX_EXTENSIONS
  _ZN6Zelkor8ConnAttraSERKS0_      # Zelkor::ConnAttr::operator=
)
dll=$build_dir/src/zelkor.dll
actual=$("$triple-objdump" -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected_exports[@]}" | LC_ALL=C sort)
if [[ $actual == "$wanted" ]]; then
  echo "zelkor.dll exports: ${#expected_exports[@]} symbols as expected"
else
  echo "zelkor.dll exports differ from the expected list (< expected, > actual):" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  status=1
fi
imports=$("$triple-objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | LC_ALL=C sort -u)
echo "zelkor.dll imports: $(echo $imports)"
if grep -Eiq '^(libgcc|libstdc|libwinpthread|libgcrypt|libgpg)' <<<"$imports"; then
  echo "zelkor.dll depends on a runtime DLL; it must be linked statically" >&2
  status=1
fi

# ---- tests under wine ---------------------------------------------------------------
stop_wine() {
  local prefix
  for prefix in "$wine_dir"/prefix*; do
    [[ -d $prefix ]] && WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
  done
  return 0
}
trap stop_wine EXIT

# Every prefix booted before ctest starts: ctest lists the tests of each
# program (through the runner) with a timeout of a few seconds.
for ((i = 0; i < slots; ++i)); do
  (
    export WINEPREFIX=$wine_dir/prefix$i WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true  # fails when one already runs
    timeout 180 "$wine" wineboot -i </dev/null >/dev/null 2>&1
  ) &
done
if ! wait; then
  echo "wineboot did not finish within 180 s" >&2
  exit 1
fi

# A wine process that dies as it starts (wine 8's wineserver has crashed under
# load here) fails its test in a few milliseconds with no output at all. The
# failed tests therefore run once more: a test that fails again fails the run,
# and one that passes is named as a failed start of wine.
ctest_args=(--test-dir "$build_dir" -j"$slots" --timeout "$test_timeout" --output-on-failure --no-tests=error)
# shellcheck disable=SC2086
if ! ctest "${ctest_args[@]}" ${ZELKOR_CTEST_ARGS:-} </dev/null; then
  failed_log=$build_dir/Testing/Temporary/LastTestsFailed.log
  failed_first=$(cat "$failed_log" 2>/dev/null || true)
  echo "windows: running the failed tests once more" >&2
  if ctest "${ctest_args[@]}" --rerun-failed </dev/null; then
    echo "windows: these passed when run again (a wine process that dies as it starts fails so):" >&2
    echo "$failed_first" >&2
  else
    status=1
  fi
fi

# ---- zelkor-cat.exe against the reference peer -----------------------------------
# interop PEER PEER_OPTIONS CAT_OPTIONS: one reference peer (PEER is a Linux
# zelkor-peer, or "wine" for this build's zelkor-peer.exe under wine),
# zelkor-cat.exe over TCP and UDP (TCP only for an encrypted peer).
# zelkor.dll is found through WINEPATH, as a host finds it on its PATH. The
# peer runs in its own process group, so stopping it also stops its wine
# process; --timeout bounds it in any case.
interop() {
  local peer=$1 peer_opts=$2 cat_opts=$3 out=$build_dir/interop-peer.txt
  local peer_cmd=("$peer") name=$peer
  if [[ $peer == wine ]]; then
    peer_cmd=("$runner" "$build_dir/tools/zelkor-peer.exe")
    name=zelkor-peer.exe
  fi
  : >"$out"
  # shellcheck disable=SC2086
  setsid "${peer_cmd[@]}" $peer_opts --timeout 90 >"$out" 2>&1 </dev/null &
  local peer_pid=$! tcp="" udp="" i failed=0 dll_dir
  for ((i = 0; i < 600; ++i)); do  # wine may first boot a prefix
    read -r tcp udp < <(sed -n 's/.*tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$out") || true
    [[ -n $tcp ]] && break
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.1
  done
  dll_dir=$(timeout 60 "$runner" winepath -w "$build_dir/src" 2>/dev/null)
  local runs=("$cat_opts 127.0.0.1 $tcp")
  [[ -z $cat_opts ]] && runs+=("--udp 127.0.0.1 $udp")
  if [[ -z $tcp ]]; then
    echo "interop: the reference peer $name did not start:" >&2
    cat "$out" >&2
    failed=1
  else
    for args in "${runs[@]}"; do
      # The connect wait is longer than the tool's 5 s default: under wine
      # the first key exchange of a fresh process has once taken longer.
      # shellcheck disable=SC2086
      if printf 'one\ntwo\n' | WINEPATH=$dll_dir timeout 60 "$runner" \
        "$build_dir/tools/zelkor-cat.exe" --connect-ms 30000 $args >/dev/null; then
        echo "interop: zelkor-cat.exe $args against $name: ok"
      else
        echo "interop: zelkor-cat.exe $args against $name: FAILED" >&2
        cat "$out" >&2
        failed=1
      fi
    done
  fi
  kill -- -"$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  return $failed
}
if [[ -n ${ZELKOR_NATIVE_PEER:-} ]]; then
  interop "$ZELKOR_NATIVE_PEER" "" "" || status=1
  interop "$ZELKOR_NATIVE_PEER" "--crypt 7:8" "--crypt 7:8" || status=1
fi
if [[ -f $build_dir/tools/zelkor-peer.exe ]]; then
  interop wine "" "" || status=1
  interop wine "--crypt 7:8" "--crypt 7:8" || status=1
fi

exit $status
