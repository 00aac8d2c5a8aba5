#!/usr/bin/env bash
# A breakpoint never changes the run: the firmware runs one session without a
# debugger, then under gdb-multiarch with auto-continuing breakpoints (every
# function at once, then each function in turn), and the screenshot, UART
# output and EEPROM must stay byte-identical. Heavy (about 190 runs): run by
# hand on a Release build; the test suite runs a sample of it.
#
# Usage: tools/breakpoint_property.sh EV40SIM ELF [STRIDE]
#   STRIDE: take every STRIDE-th function in address order (default 1: all)
set -euo pipefail
sim=$1 elf=$2 stride=${3:-1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/eeprom.orig" <<'PY'
import sys
rec = bytes.fromhex("514f524c494e32303136ffff07d00012d68700000e8d0f00")
open(sys.argv[1], "wb").write(rec + b"\xff" * (512 - len(rec)))
PY
# Functions: address and name, from the ELF's symbol table.
arm-none-eabi-nm --defined-only "$elf" | awk '$2 ~ /^[Tt]$/ && $3 !~ /^\$/ {print $1, $3}' | sort -u -k1,1 >"$tmp/functions"
port=$((20000 + $$ % 20000))
# run NAME [ADDRESS...]: one session; under gdb when addresses are given.
run() {
  local name=$1 d="$tmp/$1"
  shift
  mkdir -p "$d"
  cp "$tmp/eeprom.orig" "$d/eeprom.bin"
  printf 'at 2 button right for 2.5\nat 20 screenshot %s/shot.png\nat 20.5 stop\n' "$d" >"$d/session.txt"
  local gdb=()
  if [ $# -gt 0 ]; then
    gdb=(--gdb $port)
    {
      printf 'set pagination off\nset confirm off\nset breakpoint always-inserted on\n'
      printf 'target remote 127.0.0.1:%s\nset $hits = 0\n' $port
      for a in "$@"; do printf 'break *0x%s\ncommands\nsilent\nset $hits = $hits + 1\ncontinue\nend\n' "$a"; done
      printf 'continue\nprintf "@hits=%%d\\n", $hits\n'
    } >"$d/commands.gdb"
  fi
  "$sim" "$elf" --headless --eeprom "$d/eeprom.bin" --script "$d/session.txt" --uart "$d/uart.txt" "${gdb[@]}" \
    2>"$d/stderr.txt" &
  local pid=$!
  if [ $# -gt 0 ]; then
    for _ in $(seq 300); do grep -q listening "$d/stderr.txt" 2>/dev/null && break; sleep 0.1; done
    timeout 600 gdb-multiarch -nx -batch -x "$d/commands.gdb" "$elf" >"$d/gdb.txt" 2>&1 || true
  fi
  wait $pid
  port=$((port + 1))
}
same() {
  local d="$tmp/$1"
  cmp -s "$tmp/ref/shot.png" "$d/shot.png" && cmp -s "$tmp/ref/uart.txt" "$d/uart.txt" &&
    cmp -s "$tmp/ref/eeprom.bin" "$d/eeprom.bin"
}
run ref
grep -q "ERROR FATAL" "$tmp/ref/uart.txt" && { echo "the session without a debugger fails"; exit 1; }
# shellcheck disable=SC2046
run all $(cut -d' ' -f1 "$tmp/functions")
same all || { echo "every function at once: the run changed"; exit 1; }
echo "every function at once ($(wc -l <"$tmp/functions") breakpoints, $(grep -o '@hits=[0-9]*' "$tmp/all/gdb.txt")): identical"
n=0 hit=0 bad=0
while read -r addr name; do
  n=$((n + 1))
  [ $(((n - 1) % stride)) -eq 0 ] || continue
  run "f$n" "$addr"
  h=$(grep -o '@hits=[0-9]*' "$tmp/f$n/gdb.txt" | cut -d= -f2 || true)
  if [ -z "$h" ]; then
    echo "break $name ($addr): gdb did not finish: $(tail -n 3 "$tmp/f$n/gdb.txt" | tr '\n' ' ')"
    bad=$((bad + 1))
  elif [ "$h" -gt 0 ]; then
    hit=$((hit + 1))
  fi
  if ! same "f$n"; then
    echo "break $name ($addr): the run changed"
    bad=$((bad + 1))
  fi
  rm -rf "$tmp/f$n"
done <"$tmp/functions"
echo "functions in turn: $(( (n + stride - 1) / stride )) runs, $hit of them hit, $bad changed the run"
[ $bad -eq 0 ]
