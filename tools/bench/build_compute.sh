#!/usr/bin/env bash
# Builds the compute benchmark (compute.c) for a port and instruction set:
#   tools/bench/build_compute.sh ev40|qemu arm|thumb ITERATIONS OUT.elf
# The image checks its own result: the CRC it must reach comes from the
# same source built and run on the host, and the image prints "ok" (or the
# CRC it got) at its end. The ev40 port is loaded with --boot ram at
# 0x0C000000; the qemu port is for versatilepb (-cpu ti925t, semihosting).
set -euo pipefail
port=$1 state=$2 iters=$3 elf=$4
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$port" = ev40 ] && origin=0x0C000000 || origin=0x00010000
sed "s/@ORIGIN@/$origin/g" "$src/compute.ld" >"$work/compute.ld"
gcc -O2 -DITERATIONS="$iters" "$src/compute.c" "$src/port_host.c" -o "$work/host"
expect=$("$work/host" | sed -n 's/.* crc \([0-9a-f]*\)$/\1/p')
[ -n "$expect" ] || { echo "build_compute.sh: the host build printed no CRC" >&2; exit 1; }
arm-none-eabi-gcc -mcpu=arm7tdmi -m"$state" -mthumb-interwork -O2 -ffreestanding -fno-tree-loop-distribute-patterns \
  -nostdlib -nostartfiles -DITERATIONS="$iters" -DEXPECT=0x"$expect" -T "$work/compute.ld" \
  "$src/start_$port.S" "$src/port_$port.c" "$src/compute.c" "$src/libc_min.c" -lgcc -o "$elf"
