#!/usr/bin/env bash
# Installs a build twice and checks each install from the outside:
#   1. into a plain prefix (cmake --install BUILD --prefix DIR);
#   2. at the build's own install prefix below a DESTDIR, as a package is
#      made (with -DCMAKE_INSTALL_PREFIX=/usr on Debian the library goes to
#      lib/<multiarch>, three levels below zelkor.pc's prefix).
# For each: pkg-config's flags must name the install's own directories; a
# tiny host is built through find_package(zelkor) and through pkg-config and
# run; the installed zelkor-cat must start. Neither install is on the
# loader's path and LD_LIBRARY_PATH is cleared: the pkg-config host carries
# the library directory as its rpath (what a host of a non-system prefix
# needs), CMake gives its host one, and zelkor-cat finds the library by its
# own RUNPATH.
#
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

fail() {
  echo "install: $*" >&2
  exit 1
}

mkdir -p "$work/app"
cat >"$work/app/main.cpp" <<'CPP'
#include <zelkor.h>
int main() {
  Zelkor::Packet* p = Zelkor::PacketAlloc(10);
  int ok = p && p->len == 10 && Zelkor::ConnAttr::MAX_EXTENSIONS == 16;
  Zelkor::PacketRelease(p);
  return ok ? 0 : 1;
}
CPP
cat >"$work/app/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(app CXX)
find_package(zelkor REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app zelkor::zelkor)
CM

# check_install NAME ROOT: ROOT is the install prefix as it lies on disk.
check_install() {
  local name=$1 root=$2 pc pcdir libdir incdir flags
  pc=$(find "$root" -name zelkor.pc)
  [[ $(wc -l <<<"$pc") -eq 1 && -f $pc ]] || fail "$name: not exactly one zelkor.pc under $root"
  pcdir=$(dirname "$pc")
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir zelkor)
  incdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=includedir zelkor)
  [[ -e $libdir/libzelkor.so && $(cd "$libdir" && pwd) == $(cd "$pcdir/.." && pwd) ]] ||
    fail "$name: pkg-config's libdir $libdir does not hold libzelkor.so"
  [[ -f $incdir/zelkor.h && $(cd "$incdir" && pwd) == $(cd "$root/include" && pwd) ]] ||
    fail "$name: pkg-config's includedir $incdir does not hold zelkor.h"
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zelkor)
  # shellcheck disable=SC2086
  c++ -std=c++20 "$work/app/main.cpp" -o "$work/$name-pc" $flags -Wl,-rpath,"$libdir" ||
    fail "$name: the pkg-config host does not build with: $flags"
  "$work/$name-pc" || fail "$name: the pkg-config host does not run"

  cmake -S "$work/app" -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$root" >/dev/null ||
    fail "$name: find_package(zelkor) failed"
  cmake --build "$work/$name-cmake" >/dev/null || fail "$name: the find_package host does not build"
  "$work/$name-cmake/app" || fail "$name: the find_package host does not run"

  if [[ -x $root/bin/zelkor-cat ]]; then
    "$root/bin/zelkor-cat" --help >/dev/null ||
      fail "$name: the installed zelkor-cat does not start (RUNPATH: $(readelf -d "$root/bin/zelkor-cat" | grep -o 'path: .*'))"
  fi
  libdir=$(cd "$libdir" && pwd)
  echo "install: $name ($root, library in ${libdir#"$root"/}): pkg-config and find_package hosts build and run"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_install prefix "$work/prefix"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$work/root cmake --install "$build" >/dev/null
check_install destdir "$work/root$prefix"
