#!/usr/bin/env bash
# The execution trace: a 10 ms window of the firmware, every line of the
# documented shape; interrupt entries at the RTC tick's period; bounds by
# symbol; a bad category refused.
set -euo pipefail
sim=$1 build=$2
elf=$build/firmware/bikecomp.elf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$sim" "$elf" --headless --until 2.02 --trace "$tmp/window.txt" --trace-from 2 --trace-until 2.01 >/dev/null
line='^[0-9]+\.[0-9]{9} [0-9]+ (insn [0-9a-f]{8} [0-9a-f]{4,8} .+|exc (irq|fiq|undef|swi) from [0-9a-f]{8}|irq [A-Z0-9]+ \([0-9]+\)|mmio (read|write) [A-Za-z0-9_()]+ [0-9a-f]{8} [0-9a-f]{8} pc [0-9a-f]{8})$'
bad=$(grep -Evc "$line" "$tmp/window.txt" || true)
[ "$bad" = 0 ] || { echo "$bad lines of another shape:"; grep -Ev "$line" "$tmp/window.txt" | head -5; exit 1; }
insns=$(grep -c ' insn ' "$tmp/window.txt")
[ "$insns" -gt 1000 ] || { echo "only $insns instructions in 10 ms"; exit 1; }
# Inside the window, in time order, cycles counting up.
awk '{ if ($1 < 2 || $1 > 2.01) { print "outside the window: " $0; exit 1 }
       if (NR > 1 && ($1 < t || $2 < c)) { print "out of order: " $0; exit 1 }
       t = $1; c = $2 }' "$tmp/window.txt"
# Interrupts only, over 2 s: the RTC tick's request every 0.5 s, each
# followed by the IRQ entry.
"$sim" "$elf" --headless --until 3.1 --trace "$tmp/irq.txt" --trace-what irq,exc --trace-from 1 --trace-until 3 >/dev/null
ticks=$(awk '$4 == "TICK" {n++; if (n > 1 && (($1 - t) < 0.499 || ($1 - t) > 0.501)) { print "tick after " $1 - t " s"; exit 1 } t = $1}
             END {print n}' "$tmp/irq.txt")
[ "$ticks" -ge 4 ] || { echo "$ticks tick requests in 2 s"; exit 1; }
grep -A1 'irq TICK' "$tmp/irq.txt" | grep -q 'exc irq from' || { echo "no IRQ entry after a tick request"; exit 1; }
# From main's first instruction to sys_init's.
main=$(arm-none-eabi-nm "$elf" | awk '$3 == "main" {print $1}')
"$sim" "$elf" --headless --until 1 --trace "$tmp/main.txt" --trace-what insn --trace-from main --trace-until sys_init >/dev/null
head -n1 "$tmp/main.txt" | grep -q " insn $main " || { echo "the trace does not start at main ($main)"; head -n2 "$tmp/main.txt"; exit 1; }
# A category that does not exist: a bad command line.
set +e
"$sim" "$elf" --headless --until 1 --trace "$tmp/x.txt" --trace-what insn,bogus 2>"$tmp/err.txt"
rc=$?
set -e
[ $rc = 2 ] || { echo "--trace-what bogus: exit $rc, expected 2"; exit 1; }
grep -q "bogus" "$tmp/err.txt"
echo "trace: $insns instructions in 10 ms, $ticks tick requests 0.5 s apart, symbol bounds, bad category refused"
