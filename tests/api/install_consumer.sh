#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a tiny C consumer
# against the installed tree twice: through pkg-config and through the CMake package.
# usage: install_consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 src=$2 work=$3 cc=$4 flags=${5:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libztTDC.so.1' | head -n1)")
[ -L "$libdir/libztTDC.so" ] || { echo "missing development link libztTDC.so"; exit 1; }
[ -L "$libdir/libztTDC.so.1" ] || { echo "missing SONAME link libztTDC.so.1"; exit 1; }
[ -f "$prefix/include/ztTDC.h" ] || { echo "missing header"; exit 1; }
soname=$(readelf -d "$libdir/libztTDC.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libztTDC.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }

# 1. pkg-config
pc=$(dirname "$(find "$prefix" -name ztTDC.pc | head -n1)")
# shellcheck disable=SC2046
"$cc" $flags -std=c11 -Wall -Wextra -Werror "$src/tests/api/consumer/consumer.c" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs ztTDC) -o "$work/consumer_pc"
out=$(LD_LIBRARY_PATH=$libdir "$work/consumer_pc")
[ "$out" = "1.3017.6 -10" ] || { echo "pkg-config consumer printed '$out'"; exit 1; }

# 2. CMake package ztTDC::ztTDC
cmake -S "$src/tests/api/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
[ "$out" = "1.3017.6 -10" ] || { echo "CMake consumer printed '$out'"; exit 1; }
echo "installed tree usable through pkg-config and find_package"
