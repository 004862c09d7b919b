#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_SRC: install, then build and run the consumer both ways.
set -euo pipefail
build=$1 src=$2
# A sanitizer build of the library needs consumers built with the same runtime.
flags=${SANITIZE_FLAGS:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$CMAKE" --install "$build" --prefix "$prefix" >/dev/null
for f in include/zor/zor.h include/zor/types.h include/zor/param_text.h lib/libzor.so lib/libzor.so.1 \
         lib/cmake/zor/zorConfig.cmake lib/pkgconfig/zor.pc; do
    [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/libzor.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ "$soname" = libzor.so.1 ] || { echo "SONAME is '$soname', expected libzor.so.1"; exit 1; }

# 1. find_package(zor)
"$CMAKE" -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
"$CMAKE" --build "$work/cm" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/cm/consumer" | tee "$work/out1"
LD_LIBRARY_PATH=$prefix/lib "$work/cm/consumer_c" | tee -a "$work/out1"

# 2. pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
"$CXX" $flags -std=c++17 "$src/consumer.cpp" -o "$work/consumer_pc" $(pkg-config --cflags --libs zor)
"$CC" $flags -std=c11 "$src/consumer.c" -o "$work/consumer_c_pc" $(pkg-config --cflags --libs zor)
LD_LIBRARY_PATH=$prefix/lib "$work/consumer_pc" | tee "$work/out2"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer_c_pc" | tee -a "$work/out2"

grep -qx 'answer: num=1;' "$work/out1" || { echo "find_package consumer gave a wrong answer"; exit 1; }
grep -qx 'param: a=2,b="x,y"; a=2' "$work/out1" || { echo "parameter-text consumer gave a wrong answer"; exit 1; }
grep -qx 'c: ERR_NOT_FOUND 348' "$work/out1" || { echo "C consumer gave a wrong answer"; exit 1; }
cmp "$work/out1" "$work/out2" || { echo "pkg-config consumer differs"; exit 1; }
echo "install consumer: ok"
