#!/usr/bin/env bash
# Idle skipping changes nothing a user can see: a scripted session (setup
# walk with long presses, riding, speed changes, saves, a power cycle) gives
# byte-identical screenshots, UART output and EEPROM file with skipping on
# and off.
set -euo pipefail
sim=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/session.txt" <<'SCRIPT'
at 1.0 key 5            # units -> wheel page
at 1.6 key 4            # edit the wheel size
at 2.2 key 1
at 2.8 key 5
at 3.4 key 1 for 0.4
at 4.2 key 4            # back to browsing
at 4.8 key 5            # contrast page
at 5.4 key 5            # clock page
at 6.0 screenshot S/setup.png
at 6.6 key 5            # normal mode
at 8 button right for 0.1
at 12 button right for 2.5
at 20 screenshot S/ride.png
at 22 key 1
at 24 key 5
at 26 key 0 for 3.6     # zero trip and totals
at 33 button left for 1.2
at 38 screenshot S/slower.png
at 41 power-cycle
at 45 screenshot S/after-power-cycle.png
at 46 key 4 for 4       # long SET: setup
at 52 screenshot S/setup-again.png
SCRIPT
for mode in skip noskip; do
  mkdir -p "$tmp/$mode"
  sed "s#S/#$tmp/$mode/#" "$tmp/session.txt" >"$tmp/$mode/session.txt"
  extra=()
  [ $mode = noskip ] && extra=(--no-idle-skip)
  "$sim" "$build/firmware/bikecomp.bin" --headless --until 53 --script "$tmp/$mode/session.txt" \
    --eeprom "$tmp/$mode/eeprom.bin" --uart "$tmp/$mode/uart.txt" --screenshot "$tmp/$mode/end.png" --stats \
    "${extra[@]}" 2>"$tmp/$mode/stats.txt"
  # The clock at the end, in CPU cycles: the same to the cycle.
  grep -o '[0-9]* cycles' "$tmp/$mode/stats.txt" | head -n1 >"$tmp/$mode/cycles.txt"
done
for f in setup.png ride.png slower.png after-power-cycle.png setup-again.png end.png uart.txt eeprom.bin cycles.txt; do
  cmp "$tmp/skip/$f" "$tmp/noskip/$f" || { echo "idle skipping changed $f"; exit 1; }
done
# The session did something: the EEPROM holds a record and the screens differ.
head -c 10 "$tmp/skip/eeprom.bin" | grep -q QORLIN2016
! cmp -s "$tmp/skip/setup.png" "$tmp/skip/ride.png"
echo "idle skipping on and off: identical screenshots, UART output, EEPROM and cycle count ($(cat "$tmp/skip/cycles.txt"))"
