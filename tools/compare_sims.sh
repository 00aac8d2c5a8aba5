#!/usr/bin/env bash
# Runs the same scripted sessions on two ev40sim binaries and compares every
# output byte for byte: screenshots, UART output, EEPROM file, VCD trace,
# access report and the final cycle count, with idle skipping on and off.
# For checking that a restructuring changed no behaviour.
#
# Usage: tools/compare_sims.sh OLD_EV40SIM NEW_EV40SIM IMAGE
set -euo pipefail
old=$1 new=$2 image=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/ride_session.sh"
status=0
files="$ride_session_shots uart.txt eeprom.bin cycles.txt trace.vcd report.txt"
for mode in skip noskip; do
  for which in old new; do
    d="$tmp/$mode/$which"
    extra=()
    [ $mode = noskip ] && extra=(--no-idle-skip)
    sim=$old
    [ $which = new ] && sim=$new
    ride_session "$sim" "$image" "$d" --vcd "$d/trace.vcd" --report "$d/report.txt" "${extra[@]}"
  done
  differ=()
  for f in $files; do
    cmp -s "$tmp/$mode/old/$f" "$tmp/$mode/new/$f" || differ+=("$f")
  done
  if [ ${#differ[@]} -gt 0 ]; then
    echo "$mode: differ: ${differ[*]}"
    status=1
    continue
  fi
  echo "$mode: $(echo $files | wc -w) outputs identical ($(cat "$tmp/$mode/new/cycles.txt"), uart $(wc -c <"$tmp/$mode/new/uart.txt") bytes, vcd $(wc -c <"$tmp/$mode/new/trace.vcd") bytes)"
done
exit $status
