#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a tiny host against it
# twice: through find_package(zelkor) and through pkg-config.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir -p "$work/app"
cat > "$work/app/main.cpp" <<'CPP'
#include <zelkor.h>
int main() {
  Zelkor::Packet* p = Zelkor::PacketAlloc(10);
  int ok = p && p->len == 10 && Zelkor::ConnAttr::MAX_EXTENSIONS == 16;
  Zelkor::PacketRelease(p);
  return ok ? 0 : 1;
}
CPP
cat > "$work/app/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(app CXX)
find_package(zelkor REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app zelkor::zelkor)
CM
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64" "$work/app/build/app"
libdir=$(dirname "$(find "$work/prefix" -name zelkor.pc)")
PKG_CONFIG_PATH="$libdir" c++ -std=c++20 "$work/app/main.cpp" -o "$work/app/app-pc" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs zelkor)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64" "$work/app/app-pc"
echo "install: find_package and pkg-config hosts build and run"
