#!/usr/bin/env bash
# Snapshot figures, run by hand on a Release build:
#   tools/snapshot_bench.sh [build]
# - the 120 s ride's first 40 s from power-on, against starting from a
#   snapshot saved at 40 s (wall time of each, best of 5);
# - the snapshot file's size, and the time to save one at the end of a run.
set -euo pipefail
build=$(realpath "${1:-build}")
sim=$build/emulator/ev40sim img=$build/firmware/bikecomp.bin
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here/tests/bench/ride120.txt" "$tmp/ride.txt"
cd "$tmp"
best() {  # command...: the best wall time of 5 runs, in ms
  local best=999999 t0 t1 ms
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    [ $ms -lt $best ] && best=$ms
  done
  echo $best
}
"$sim" "$img" --headless --script ride.txt --until 40 --uart /dev/null --save-state ride40.ev40
from_power_on=$(best "$sim" "$img" --headless --script ride.txt --until 40 --uart /dev/null)
from_snapshot=$(best "$sim" "$img" --headless --script ride.txt --until 40 --uart /dev/null --load-state ride40.ev40)
just_start=$(best "$sim" "$img" --headless --until 0 --uart /dev/null)
with_save=$(best "$sim" "$img" --headless --until 0 --uart /dev/null --save-state s.ev40)
echo "the ride at 40 s: from power-on ${from_power_on} ms, from the snapshot ${from_snapshot} ms (a start with no run: ${just_start} ms)"
echo "saving a snapshot at the end: $((with_save - just_start)) ms; file $(stat -c %s ride40.ev40) bytes"
