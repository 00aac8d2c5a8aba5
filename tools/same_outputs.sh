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
# The session of tests/cli/idle_equivalence.sh, taken from it.
sed -n "/^cat >\"\$tmp\/session.txt\" <<'SCRIPT'$/,/^SCRIPT$/p" "$here/tests/cli/idle_equivalence.sh" | sed '1d;$d' \
  >"$tmp/session.txt"
[ -s "$tmp/session.txt" ] || { echo "same_outputs: session script not found"; exit 1; }
cp "$here/tests/bench/ride120.txt" "$tmp/ride.txt"
checked=0
for run in session ride; do
  for mode in skip noskip; do
    for which in old new; do
      d="$tmp/$run-$mode-$which"
      mkdir -p "$d"
      if [ $run = session ]; then
        sed "s#S/#$d/#" "$tmp/session.txt" >"$d/script.txt"
        until=53
      else
        cp "$tmp/ride.txt" "$d/script.txt"
        until=120
      fi
      extra=()
      [ $mode = noskip ] && extra=(--no-idle-skip)
      bin=$old
      [ $which = new ] && bin=$new
      (cd "$d" && "$bin" "$image" --headless --until $until --script "$d/script.txt" --eeprom "$d/eeprom.bin" \
        --uart "$d/uart.txt" --screenshot "$d/end.png" --stats "${extra[@]}" 2>"$d/stats.txt")
      grep -o '[0-9]* cycles' "$d/stats.txt" | head -n1 >"$d/cycles.txt"
    done
    a="$tmp/$run-$mode-old" b="$tmp/$run-$mode-new"
    for f in $(cd "$a" && ls | grep -v -e stats.txt -e script.txt); do
      cmp "$a/$f" "$b/$f" || { echo "same_outputs: $run ($mode): $f differs"; exit 1; }
      checked=$((checked + 1))
    done
    echo "$run ($mode): $(cd "$a" && ls | grep -v -e stats.txt -e script.txt | tr '\n' ' ')identical; $(cat "$a/cycles.txt")"
  done
done
echo "same_outputs: $checked files identical"
