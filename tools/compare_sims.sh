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
status=0
files="setup.png ride.png slower.png after-power-cycle.png setup-again.png end.png uart.txt eeprom.bin cycles.txt trace.vcd report.txt"
for mode in skip noskip; do
  for which in old new; do
    d="$tmp/$mode/$which"
    mkdir -p "$d"
    sed "s#S/#$d/#" "$tmp/session.txt" >"$d/session.txt"
    extra=()
    [ $mode = noskip ] && extra=(--no-idle-skip)
    sim=$old
    [ $which = new ] && sim=$new
    "$sim" "$image" --headless --until 53 --script "$d/session.txt" --eeprom "$d/eeprom.bin" --uart "$d/uart.txt" \
      --screenshot "$d/end.png" --vcd "$d/trace.vcd" --report "$d/report.txt" --stats "${extra[@]}" 2>"$d/stats.txt"
    grep -o '[0-9]* cycles' "$d/stats.txt" | head -n1 >"$d/cycles.txt"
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
