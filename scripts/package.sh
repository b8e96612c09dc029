#!/usr/bin/env bash
# Makes zelkor's binary packages with CPack and checks them from the outside.
#
#   scripts/package.sh deb BUILD_DIR   configures BUILD_DIR for /usr (the
#       library in lib/<multiarch>), builds the library, the tools and the
#       examples, runs tests/abi/install_check.sh on it, makes the .deb,
#       unpacks it into a scratch root (dpkg -x), builds the example host
#       against that root through find_package and through pkg-config, and
#       runs the unpacked tools and the host against the unpacked zelkor-peer.
#   scripts/package.sh zip BUILD_DIR   in a mingw-w64 build that
#       scripts/windows.sh made: makes the .zip, checks what it holds, and
#       cross-builds the example host against the unpacked .zip; with
#       ZELKOR_NATIVE_PEER (a Linux zelkor-peer) the host also runs under wine
#       and talks to it.
#
# The packages stay in BUILD_DIR. Exits non-zero when a check fails.
# ZELKOR_JOBS: parallel build jobs (default: one per CPU).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/steps.sh
source "$src/scripts/steps.sh"
if [[ $# -ne 2 || ! $1 =~ ^(deb|zip)$ ]]; then
  echo "usage: $0 deb|zip BUILD_DIR" >&2
  exit 2
fi
kind=$1
mkdir -p "$2"
build=$(cd "$2" && pwd)
jobs=${ZELKOR_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-package.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$build/logs"

fail() {
  echo "package: $*" >&2
  exit 1
}

# run_logged TITLE LOG COMMAND...: a step whose log is shown when it fails.
run_logged() {
  local title=$1 log=$2
  shift 2
  if ! step_run "$title" "$log" "$@"; then
    step_show_build_log "$log" >&2
    fail "$title failed"
  fi
}

# start_peer PEER OPTIONS...: starts a zelkor-peer; sets peer_tcp.
start_peer() {
  local exe=$1 out=$work/peer${#pids[@]}.out
  shift
  "$exe" --tcp 0 --timeout 120 "$@" >"$out" 2>&1 &
  pids+=($!)
  peer_tcp=""
  for _ in $(seq 100); do
    peer_tcp=$(sed -n 's/^zelkor-peer listening tcp=\([0-9]*\).*/\1/p' "$out")
    [[ -n $peer_tcp ]] && return 0
    sleep 0.05
  done
  cat "$out" >&2
  fail "$exe did not start"
}

# Every path of the package that a host or a user needs.
deb_wanted=(usr/include/zelkor.h usr/bin/zelkor-cat usr/bin/zelkor-peer)
zip_wanted=(bin/zelkor.dll lib/libzelkor.dll.a include/zelkor.h lib/cmake/zelkor/zelkorConfig.cmake
            lib/cmake/zelkor/zelkorTargets.cmake lib/pkgconfig/zelkor.pc bin/zelkor-cat.exe)

package_deb() {
  local multiarch libdir deb root contents host_pc
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  libdir=usr/lib/$multiarch
  run_logged configure "$build/logs/configure.log" cmake -S "$src" -B "$build" \
    -DCMAKE_INSTALL_PREFIX=/usr -DZELKOR_WERROR=ON -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_SOAK=OFF \
    -DZELKOR_BUILD_TOOLS=ON -DZELKOR_BUILD_EXAMPLES=ON
  run_logged build "$build/logs/build.log" cmake --build "$build" -j"$jobs"
  "$src/tests/abi/install_check.sh" "$build" | sed 's/^/package: /'

  rm -f "$build"/zelkor_*.deb
  run_logged "cpack -G DEB" "$build/logs/cpack-deb.log" cpack -G DEB -B "$build" --config "$build/CPackConfig.cmake"
  deb=$(ls "$build"/zelkor_*.deb)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  deb_wanted+=("$libdir/libzelkor.so" "$libdir/libzelkor.so.0" "$libdir/pkgconfig/zelkor.pc"
               "$libdir/cmake/zelkor/zelkorConfig.cmake" "$libdir/cmake/zelkor/zelkorTargets.cmake")
  for f in "${deb_wanted[@]}"; do
    grep -qx "$f" <<<"$contents" || fail "$(basename "$deb") lacks $f"
  done
  echo "package: $(basename "$deb"): $(wc -l <<<"$contents") entries; Depends: $(dpkg-deb -f "$deb" Depends)"

  root=$work/root
  dpkg -x "$deb" "$root"
  unset LD_LIBRARY_PATH
  # The README's host, through find_package and through pkg-config.
  run_logged "example host (find_package)" "$build/logs/deb-host-cmake.log" \
    cmake -S "$src/examples" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$root/usr"
  run_logged "example host build" "$build/logs/deb-host-build.log" cmake --build "$work/host-cmake" -j"$jobs"
  host_pc=$work/echo_client-pc
  # shellcheck disable=SC2046
  c++ -std=c++17 "$src/examples/echo_client.cpp" -o "$host_pc" -pthread \
    $(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs zelkor) \
    -Wl,-rpath,"$root/$libdir" || fail "the example host does not build through pkg-config"

  start_peer "$root/usr/bin/zelkor-peer"
  local host out
  for host in "$work/host-cmake/echo_client" "$host_pc"; do
    # CMake's build tree carries the rpath to the unpacked library; the
    # pkg-config host got it above.
    out=$("$host" 127.0.0.1 "$peer_tcp" 2>&1) || fail "$host against the unpacked zelkor-peer: $out"
    echo "package: ${host#"$work"/}: $out"
  done
  out=$(printf 'from the package\n' | "$root/usr/bin/zelkor-cat" 127.0.0.1 "$peer_tcp" 2>&1) ||
    fail "the unpacked zelkor-cat against the unpacked zelkor-peer: $out"
  echo "package: unpacked zelkor-cat and zelkor-peer: the echo came back"
}

package_zip() {
  local zip contents unz host exe dll_dir out
  [[ -f $build/CPackConfig.cmake ]] || fail "$build is not a configured build (run scripts/windows.sh $build first)"
  grep -q 'CPACK_SYSTEM_NAME "win64"' "$build/CPackConfig.cmake" || fail "$build is not a Windows build"
  rm -f "$build"/zelkor-*-win64.zip
  run_logged "cpack -G ZIP" "$build/logs/cpack-zip.log" cpack -G ZIP -B "$build" --config "$build/CPackConfig.cmake"
  zip=$(ls "$build"/zelkor-*-win64.zip)
  contents=$(cmake -E tar tf "$zip" | sed 's|^[^/]*/||')
  for f in "${zip_wanted[@]}"; do
    grep -qx "$f" <<<"$contents" || fail "$(basename "$zip") lacks $f"
  done
  echo "package: $(basename "$zip"): $(grep -cv '/$' <<<"$contents") files"

  (cd "$work" && cmake -E tar xf "$zip")
  unz=$(ls -d "$work"/zelkor-*-win64)
  # The toolchain file searches packages below the mingw root only; the
  # package's own directory is given outright.
  run_logged "example host (mingw, find_package)" "$build/logs/zip-host-cmake.log" \
    cmake -S "$src/examples" -B "$work/host" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
    -Dzelkor_DIR="$unz/lib/cmake/zelkor"
  run_logged "example host build (mingw)" "$build/logs/zip-host-build.log" cmake --build "$work/host" -j"$jobs"
  exe=$work/host/echo_client.exe
  [[ -f $exe ]] || fail "no echo_client.exe"
  echo "package: the example host builds against the unpacked .zip"

  if [[ -n ${ZELKOR_NATIVE_PEER:-} && -x $build/wine/run ]]; then
    start_peer "$ZELKOR_NATIVE_PEER"
    dll_dir=$(timeout 60 "$build/wine/run" winepath -w "$unz/bin" 2>/dev/null)
    out=$(WINEPATH=$dll_dir timeout 120 "$build/wine/run" "$exe" 127.0.0.1 "$peer_tcp" 2>&1 </dev/null) ||
      fail "echo_client.exe (zelkor.dll of the .zip) under wine against $ZELKOR_NATIVE_PEER: $out"
    echo "package: echo_client.exe with the .zip's zelkor.dll, under wine: $out"
  fi
}

"package_$kind"
