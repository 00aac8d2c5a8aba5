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

# --- The EEPROM file ---
mkfifo efifo
: >empty.eeprom
python3 -c "
e = bytearray(b'\xff' * 512); e[0:10] = b'QORLIN2016'; e[12:24] = bytes([7, 0xd0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1])
open('record.eeprom', 'wb').write(e)"
while IFS='|' read -r name want text args; do
  [ -z "$name" ] && continue
  eval "set -- $args"
  timeout 60 "$sim" "$@" >out 2>err
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" err || [ "$(wc -l <err)" -ne 1 ]; then
    bad "$name: exit $rc (wanted $want), wanted one line with '$text':"; sed 's/^/     /' err | head -5; continue
  fi
  ok "$name: exit $rc: $(head -1 err)"
done <<EOF_TABLE
eeprom-directory|3|EEPROM file 'adir' is a directory, not a regular file|good.bin --headless --until 0.1 --eeprom adir
eeprom-fifo|3|EEPROM file 'efifo' is a FIFO, not a regular file|good.bin --headless --until 0.1 --eeprom efifo
eeprom-device|3|EEPROM file '/dev/zero' is a device, not a regular file|good.bin --headless --until 0.1 --eeprom /dev/zero
eeprom-empty|3|EEPROM file 'empty.eeprom' holds 0 bytes; an AT24C04 image must be exactly 512 bytes|good.bin --headless --until 0.1 --eeprom empty.eeprom
eeprom-no-folder|3|EEPROM file 'nodir/e.bin': cannot create it: No such file or directory|good.bin --headless --until 0.1 --eeprom nodir/e.bin
EOF_TABLE

# Every input is checked before the EEPROM file is created.
for bad_input in "adir --headless --until 0.1" "good.bin --headless --script fifo" "good.bin --headless --script wrap.txt"; do
  eval "set -- $bad_input"
  timeout 60 "$sim" "$@" --eeprom new.eeprom >out 2>err
  rc=$?
  if [ $rc -eq 3 ] && [ ! -e new.eeprom ]; then ok "no EEPROM file for a refused input ($1 $2 $3 $4): exit 3"; else bad "refused input '$*': exit $rc, file: $(ls new.eeprom 2>&1)"; fi
  rm -f new.eeprom
done

# Two emulators on one EEPROM file: the second is refused, naming the file,
# while the first runs on (paced to the wall clock for a few seconds).
cp record.eeprom shared.eeprom
"$sim" good.bin --headless --speed realtime --until 4 --eeprom shared.eeprom --uart /dev/null 2>first.err &
first=$!
sleep 1
expect_run lock-second 3 timeout 60 "$sim" good.bin --headless --until 0.1 --eeprom shared.eeprom --uart /dev/null
has lock-second-line err "EEPROM file 'shared.eeprom' is in use by another emulator"
wait $first
rc=$?
[ $rc -eq 0 ] && ok "lock-first: ran to its end" || { bad "lock-first: exit $rc"; cat first.err; }
expect_run lock-released 0 timeout 60 "$sim" good.bin --headless --until 0.1 --eeprom shared.eeprom --uart /dev/null

# A write to the EEPROM file that fails in mid-run (the disk fills up after
# the first commits): the run stops there with the reason and status 4.
gcc -shared -fPIC -O1 -o failwrite.so "$here/lib/failwrite.c" -ldl 2>gcc.err || bad "failwrite.so: $(cat gcc.err)"
cp record.eeprom mid.eeprom
start=$(date +%s)
LD_PRELOAD=$PWD/failwrite.so EV40_FAIL_PATH=mid.eeprom EV40_FAIL_AFTER=5 \
  expect_run eeprom-write-fails 4 timeout 120 "$sim" good.bin --headless --until 600 --eeprom mid.eeprom --uart /dev/null --stats
has eeprom-write-fails-line err "EEPROM file 'mid.eeprom': write failed: No space left on device; the run stopped there"
emulated=$(sed -n 's/^ev40sim: \([0-9.]*\) s emulated.*/\1/p' err)
python3 -c "import sys; sys.exit(0 if float('${emulated:-600}') < 40 else 1)" &&
  ok "eeprom-write-fails: stopped at the first save, at ${emulated} s" || bad "eeprom-write-fails: ran to ${emulated:-?} s"

# Creating the file on a full disk leaves no file, so the next run with room
# creates it: on a small tmpfs of its own when this process may mount one,
# else with the creating write failing as on a full disk.
if unshare -m true 2>/dev/null && unshare -m sh -c "mount -t tmpfs -o size=16k tmpfs '$tmp/adir' && umount '$tmp/adir'" 2>/dev/null; then
  mkdir full
  unshare -m sh -c "
    mount -t tmpfs -o size=16k tmpfs full || exit 99
    head -c 16384 /dev/zero >full/filler 2>/dev/null
    timeout 60 '$sim' good.bin --headless --until 0.1 --eeprom full/e.bin --uart /dev/null 2>err
    echo \$? >rc
    ls full | grep -v filler >left
    rm full/filler
    timeout 60 '$sim' good.bin --headless --until 0.1 --eeprom full/e.bin --uart /dev/null 2>err2
    echo \$? >rc2
    stat -c %s full/e.bin >size2
  "
  how="tmpfs full"
else
  LD_PRELOAD=$PWD/failwrite.so EV40_FAIL_PATH=e.bin timeout 60 "$sim" good.bin --headless --until 0.1 --eeprom e.bin \
    --uart /dev/null 2>err
  echo $? >rc
  ls -A | grep '^e\.bin' >left
  timeout 60 "$sim" good.bin --headless --until 0.1 --eeprom e.bin --uart /dev/null 2>err2
  echo $? >rc2
  stat -c %s e.bin >size2
  how="injected ENOSPC"
fi
if [ "$(cat rc)" = 3 ] && grep -qF "cannot create it: No space left on device" err && [ ! -s left ]; then
  ok "eeprom-create-full-disk ($how): exit 3, $(cat err), nothing left"
else
  bad "eeprom-create-full-disk ($how): exit $(cat rc), left: $(cat left); $(cat err)"
fi
[ "$(cat rc2)" = 0 ] && [ "$(cat size2)" = 512 ] && ok "eeprom-create-with-room: created" ||
  bad "eeprom-create-with-room: exit $(cat rc2), size $(cat size2): $(cat err2)"

finish "hostile inputs"
