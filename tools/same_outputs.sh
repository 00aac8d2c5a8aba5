#!/usr/bin/env bash
# Two emulator binaries give the same outputs on the same firmware image:
# the scripted session of the idle-equivalence test and the 120 s ride of
# the benchmark, with idle skipping on and off; screenshots, UART bytes,
# EEPROM file and the final cycle count are compared byte for byte.
#   tools/same_outputs.sh OLD_EV40SIM NEW_EV40SIM IMAGE
# Run by hand after a change that must not change behaviour.
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2") image=$(realpath "$3")
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The session of tests/cli/idle_equivalence.sh.
. "$here/tools/ride_session.sh"
cp "$here/tests/bench/ride120.txt" "$tmp/ride.txt"
checked=0
for run in session ride; do
  for mode in skip noskip; do
    for which in old new; do
      d="$tmp/$run-$mode-$which"
      extra=()
      [ $mode = noskip ] && extra=(--no-idle-skip)
      bin=$old
      [ $which = new ] && bin=$new
      if [ $run = session ]; then
        ride_session "$bin" "$image" "$d" "${extra[@]}"
        continue
      fi
      mkdir -p "$d"
      cp "$tmp/ride.txt" "$d/script.txt"
      (cd "$d" && "$bin" "$image" --headless --until 120 --script "$d/script.txt" --eeprom "$d/eeprom.bin" \
        --uart "$d/uart.txt" --screenshot "$d/end.png" --stats "${extra[@]}" 2>"$d/stats.txt")
      grep -o '[0-9]* cycles' "$d/stats.txt" | head -n1 >"$d/cycles.txt"
    done
    a="$tmp/$run-$mode-old" b="$tmp/$run-$mode-new"
    outputs=$(cd "$a" && ls | grep -v -e stats.txt -e script.txt -e session.txt)
    for f in $outputs; do
      cmp "$a/$f" "$b/$f" || { echo "same_outputs: $run ($mode): $f differs"; exit 1; }
      checked=$((checked + 1))
    done
    echo "$run ($mode): $(echo $outputs) identical; $(cat "$a/cycles.txt")"
  done
done
echo "same_outputs: $checked files identical"
