#!/usr/bin/env bash
# Reverse-execution figures, run by hand on a Release build:
#   tools/reverse_bench.sh [build]
# (EV40SIM=path/to/ev40sim times another binary's continue, for comparison.)
# The firmware runs 12 s from reset under gdb-multiarch (the history holds
# all of it; the continue is timed too: what recording the history costs);
# then, timed on the wall clock by gdb's Python:
# - reverse-stepi, 40 times in a row (each restores the snapshot before the
#   target and runs forward to it: the worst case is just after a snapshot);
# - reverse-stepi at 10 s back: after reverse-continue to the start of the
#   history and one stepi, so its snapshot is the oldest;
# - reverse-continue over the whole history with a breakpoint that is never
#   hit (the data-abort vector; every stretch re-executed with it set).
set -euo pipefail
build=$(realpath "${1:-build}")
sim=${EV40SIM:-$build/emulator/ev40sim} elf=$build/firmware/bikecomp.elf
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
port=$((20000 + RANDOM % 20000))
"$sim" "$build/firmware/bikecomp.bin" --headless --gdb $port >/dev/null 2>"$tmp/sim.err" &
pid=$!
sleep 0.5
cat >"$tmp/bench.gdb" <<'GDB'
set pagination off
set confirm off
set remotetimeout 120
python import time
python
def timed(cmd, n=1):
    worst = 0.0
    total = 0.0
    for _ in range(n):
        t = time.perf_counter()
        gdb.execute(cmd, to_string=True)
        d = time.perf_counter() - t
        worst = max(worst, d)
        total += d
    print("@%s x%d: worst %.1f ms, mean %.1f ms" % (cmd, n, worst * 1e3, total / n * 1e3))
end
# The tick comes every half second: 24 of them are 12 s.
break tick
ignore 1 23
python timed("continue")
delete
monitor time
monitor history
python timed("reverse-stepi", 40)
python timed("stepi")
break *0x10
python timed("reverse-continue")
monitor time
delete
python timed("stepi")
python timed("reverse-stepi", 5)
monitor history
kill
GDB
gdb-multiarch -nx -batch -ex "target remote 127.0.0.1:$port" -x "$tmp/bench.gdb" "$elf" 2>&1 |
  grep -E '^@|emulated time|history from|snapshots,'
