#!/usr/bin/env bash
# Output files that cannot be written: every output of a headless run, sent
# to a full disk, ends the run with status 4 and one line naming the file
# and the system's reason (never a silent 0), and a device it was given is
# never removed; an output that is a FIFO nobody reads is refused at once
# (status 4) instead of blocking the run, and input files that are FIFOs
# (a snapshot, a reference PNG) are refused (status 3).
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"

# A full disk: a private node of the full device where one can be made (so
# that a run that removed it harms nothing), else the system's.
full=$tmp/full
mknod -m 666 "$full" c 1 7 2>/dev/null && printf x >"$full" 2>/dev/null
if [ ! -c "$full" ] || printf x 2>/dev/null >"$full"; then rm -f "$full"; full=/dev/full; fi
printf 'at 0.05 screenshot %s\n' "$full" >shot.txt
printf 'at 0.05 save-state %s\n' "$full" >save.txt
uart=(--uart /dev/null)
# name | image | arguments; FULL is the full device.
while IFS='|' read -r name image args; do
  [ -z "$name" ] && continue
  args=${args//FULL/$full}
  # shellcheck disable=SC2086
  timeout 120 "$sim" "$image" --headless --until 0.3 $args >out 2>err
  rc=$?
  if [ $rc -ne 4 ]; then bad "$name: exit $rc, wanted 4"; sed 's/^/     /' err; continue; fi
  if [ "$(wc -l <err)" -ne 1 ] || ! grep -qF "$full: No space left on device" err; then
    bad "$name: wanted one line naming $full and the reason:"; sed 's/^/     /' err; continue
  fi
  [ -c "$full" ] || { bad "$name: the device $full was removed"; break; }
  ok "$name: $(cat err)"
done <<EOF_TABLE
uart|$bin|--uart FULL
uart1|$echo_elf|--uart1 FULL --uart /dev/null
screenshot|$bin|--screenshot FULL --uart /dev/null
script-screenshot|$bin|--script shot.txt --uart /dev/null
junit|$bin|--junit FULL --uart /dev/null --expect-uart Programa
report|$bin|--report FULL --uart /dev/null
save-state|$bin|--save-state FULL --uart /dev/null
script-save-state|$bin|--script save.txt --uart /dev/null
vcd|$bin|--vcd FULL --uart /dev/null
trace|$bin|--trace FULL --trace-what mmio --uart /dev/null
EOF_TABLE

# A FIFO nobody reads: refused at once, named, status 4 (the run does not
# wait for a reader); a snapshot or a reference read from a FIFO: status 3.
mkfifo fifo
printf 'at 0.05 screenshot fifo\n' >fifo-shot.txt
printf 'at 0.1 expect screen fifo\n' >fifo-ref.txt
while IFS='|' read -r name want args; do
  [ -z "$name" ] && continue
  # shellcheck disable=SC2086
  timeout 120 "$sim" "$bin" --headless --until 0.3 $args >out 2>err
  rc=$?
  if [ $rc -ne "$want" ]; then bad "$name: exit $rc, wanted $want"; sed 's/^/     /' err; continue; fi
  [ -p fifo ] || { bad "$name: the FIFO was removed"; mkfifo fifo; continue; }
  if [ "$want" -eq 4 ]; then reason="fifo: no process is reading this FIFO"; else reason="fifo is a FIFO, not a file"; fi
  if [ "$(wc -l <err)" -ne 1 ] || ! grep -qF "$reason" err; then
    bad "$name: wanted one line with '$reason':"; sed 's/^/     /' err; continue
  fi
  ok "$name: $(cat err)"
done <<EOF_TABLE
fifo-uart|4|--uart fifo
fifo-uart1|4|--uart1 fifo --uart /dev/null
fifo-screenshot|4|--screenshot fifo --uart /dev/null
fifo-script-screenshot|4|--script fifo-shot.txt --uart /dev/null
fifo-junit|4|--junit fifo --uart /dev/null
fifo-report|4|--report fifo --uart /dev/null
fifo-save-state|4|--save-state fifo --uart /dev/null
fifo-vcd|4|--vcd fifo --uart /dev/null
fifo-trace|4|--trace fifo --trace-what mmio --uart /dev/null
fifo-load-state|3|--load-state fifo --uart /dev/null
fifo-reference|3|--script fifo-ref.txt --uart /dev/null
EOF_TABLE

# A FIFO with a reader is written as a pipe: the UART output arrives.
cat fifo >from-fifo.txt &
reader=$!
expect_run fifo-with-reader 0 timeout 120 "$sim" "$bin" --headless --until 0.3 --uart fifo
wait $reader
has fifo-with-reader-bytes from-fifo.txt "Programa compilado el dia: "

# A snapshot that cannot be written whole keeps the one that was there.
"$sim" "$bin" --headless --until 0.2 --uart /dev/null --save-state keep.ev40 2>err || bad "first snapshot: $(cat err)"
cp keep.ev40 keep.orig
expect_run snapshot-too-large 4 bash -c "ulimit -f 4; trap '' XFSZ; exec \"$sim\" \"$bin\" --headless --until 0.3 --uart /dev/null --save-state keep.ev40"
has snapshot-too-large-line err "cannot write snapshot keep.ev40: File too large"
cmp -s keep.ev40 keep.orig && ok "snapshot-too-large: the old snapshot is intact" || bad "snapshot-too-large: the old snapshot changed"
ls ./*.tmp-* >/dev/null 2>&1 && bad "a temporary file was left: $(ls ./*.tmp-*)" || ok "no temporary file left"
finish unwritable_outputs
