#!/usr/bin/env bash
# Two clean firmware builds with the same SOURCE_DATE_EPOCH give the same
# bytes; another value changes the image (its banner and clock).
set -euo pipefail
sim=$1 build=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fw() {  # dir epoch
  cmake -S "$src/firmware" -B "$tmp/$1" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" \
    -DEV40_SOURCE_DATE_EPOCH="$2" >/dev/null
  cmake --build "$tmp/$1" -j2 >/dev/null
}
fw a 1700000000
fw b 1700000000
fw c 1700003600
cmp "$tmp/a/bikecomp.bin" "$tmp/b/bikecomp.bin"
if cmp -s "$tmp/a/bikecomp.bin" "$tmp/c/bikecomp.bin"; then
  echo "a different SOURCE_DATE_EPOCH gave the same image"; exit 1
fi
echo "reproducible: ok ($(stat -c %s "$tmp/a/bikecomp.bin") bytes)"
