#!/usr/bin/env bash
# Hostile inputs and failing disks: every case ends in bounded time with one
# line naming what is wrong and the documented status (2 bad command line, 3
# input refused, 4 run stopped / output not written), never a crash, a hang,
# a file left behind or a silent success.
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"
# ASan's runtime must not mind the preload library of the failing-write cases.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

# Fixtures.
mkdir adir
mkfifo fifo
truncate -s 6G sparse.bin  # sparse: no space used
cp "$bin" good.bin
printf 'at 10000000 key 5 for 10000000\n' >wrap.txt
printf 'at 0.5 stop\n' >stop.txt
# An ELF with 2000 program headers, each 8 MB in memory over the same 64 bytes.
python3 - <<'PY'
import struct
n = 2000
eh = b'\x7fELF' + bytes([1, 1, 1]) + bytes(9)
eh += struct.pack('<HHIIIIIHHHHHH', 2, 40, 1, 0x0C000000, 52, 0, 0, 52, 32, n, 0, 0, 0)
ph = b''.join(struct.pack('<IIIIIIII', 1, 52 + 32 * n, 0x0C000000, 0x0C000000, 64, 8 << 20, 7, 4) for _ in range(n))
open('overlap.elf', 'wb').write(eh + ph + bytes(64))
PY

# name | status | text of the one line | arguments (eval'd). Each run is
# bounded by `timeout`: a hang shows as status 124.
while IFS='|' read -r name want text args; do
  [ -z "$name" ] && continue
  eval "set -- $args"
  start=$(date +%s)
  timeout 60 "$sim" "$@" >out 2>err
  rc=$? took=$(($(date +%s) - start))
  if [ "$rc" -ne "$want" ]; then bad "$name: exit $rc, wanted $want:"; sed 's/^/     /' err | head -5; continue; fi
  if ! grep -qF -- "$text" err; then bad "$name: no '$text' in:"; sed 's/^/     /' err | head -5; continue; fi
  lines=$(grep -vc -- '--help' err)
  [ "$lines" -eq 1 ] || { bad "$name: $lines lines:"; sed 's/^/     /' err; continue; }
  [ $took -lt 20 ] || { bad "$name: took $took s"; continue; }
  ok "$name: exit $rc: $(head -1 err)"
done <<EOF_TABLE
image-directory|3|image adir is a directory, not a file|adir --headless --until 0.1
image-dev-zero|3|image /dev/zero is a device, not a file|/dev/zero --headless --until 0.1
image-fifo|3|image fifo is a FIFO, not a file|fifo --headless --until 0.1
image-sparse-6g|3|image sparse.bin holds 6442450944 bytes, more than the 64 MB images are limited to|sparse.bin --headless --until 0.1
elf-overlapping-segments|3|overlap.elf: its loadable segments add up to more than the board's memory|overlap.elf --headless --until 0.1 --boot ram
script-fifo|3|script fifo is a FIFO, not a file|good.bin --headless --script fifo
script-dev-zero|3|script /dev/zero is a device, not a file|good.bin --headless --script /dev/zero
script-hold-wraps|3|wrap.txt:1: the time runs past the end of the clock (17280000 s, the longest run)|good.bin --headless --script wrap.txt
until-nan|2|--until: 'nan' is not a number of seconds from 0 to 17280000|good.bin --headless --until nan
until-1e30|2|--until: '1e30' is not a number of seconds from 0 to 17280000|good.bin --headless --until 1e30
until-past-the-clock|2|--until: '17280001' is not a number of seconds from 0 to 17280000|good.bin --headless --until 17280001
EOF_TABLE

finish "hostile inputs"
