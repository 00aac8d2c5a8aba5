#!/usr/bin/env bash
# Idle skipping changes nothing a user can see: a scripted session (setup
# walk with long presses, riding, speed changes, saves, a power cycle) gives
# byte-identical screenshots, UART output and EEPROM file with skipping on
# and off.
set -euo pipefail
sim=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../../tools/ride_session.sh"
for mode in skip noskip; do
  extra=()
  [ $mode = noskip ] && extra=(--no-idle-skip)
  ride_session "$sim" "$build/firmware/bikecomp.bin" "$tmp/$mode" "${extra[@]}"
done
# The clock at the end too: the same to the cycle.
for f in $ride_session_shots uart.txt eeprom.bin cycles.txt; do
  cmp "$tmp/skip/$f" "$tmp/noskip/$f" || { echo "idle skipping changed $f"; exit 1; }
done
# The session did something: the EEPROM holds a record and the screens differ.
head -c 10 "$tmp/skip/eeprom.bin" | grep -q QORLIN2016
! cmp -s "$tmp/skip/setup.png" "$tmp/skip/ride.png"
echo "idle skipping on and off: identical screenshots, UART output, EEPROM and cycle count ($(cat "$tmp/skip/cycles.txt"))"
