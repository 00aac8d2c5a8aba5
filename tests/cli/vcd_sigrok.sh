#!/usr/bin/env bash
# A bits-only trace as sigrok reads it: sigrok-cli's VCD input shows the
# inputs and the interrupt requests, and its UART decoder at 115200 baud
# reads from uart0.txd the same text the UART sent.
set -euo pipefail
sim=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
# 100 ms: the banner, a 20 ms push of the right button and 10 ms of key 5.
printf 'at 0.05 button right for 0.02\nat 0.06 key 5 for 0.01\n' >"$tmp/inputs.txt"
"$sim" "$build/firmware/bikecomp.bin" --headless --until 0.1 --script "$tmp/inputs.txt" \
  --vcd "$tmp/trace.vcd" --vcd-bits --uart "$tmp/uart.txt" --eeprom "$tmp/e.bin"
check "save file beside the trace" test -s "$tmp/trace.gtkw"
check "the UART sent the banner" grep -q "^Programa compilado el dia: " "$tmp/uart.txt"

# The decoder's bytes, one a line ("uart-1: P", "[0A]" for a line feed).
sigrok-cli -I vcd -i "$tmp/trace.vcd" -P uart:baudrate=115200:tx=txd:format=ascii -A uart=tx-data \
  | sed 's/^uart-1: //' | tr -d '\n' | sed 's/\[0A\]/\n/g' >"$tmp/decoded.txt"
check "decoded serial line = UART output ($(wc -c <"$tmp/decoded.txt") bytes)" cmp "$tmp/uart.txt" "$tmp/decoded.txt"

# Samples every 10 us: a 20 ms press is 2000 high samples, 10 ms 1000.
sigrok-cli -I vcd:downsample=10000 -i "$tmp/trace.vcd" -O ascii:width=1000 >"$tmp/ascii.txt"
high() { grep "^$1:" "$tmp/ascii.txt" | cut -d: -f2 | tr -cd '"' | wc -c; }
check "button_right high for 2000 samples ($(high button_right))" test "$(high button_right)" -eq 2000
check "key_5 high for 1000 samples ($(high key_5))" test "$(high key_5)" -eq 1000
check "key_4 never high" test "$(high key_4)" -eq 0
check "UTXD0 request shown ($(high UTXD0) samples)" test "$(high UTXD0)" -gt 0
for ch in led_left led_right button_left segs_0 segs_7 TIMER4 TICK EINT0 txd tx_0 tx_strobe; do
  check "channel $ch" grep -q "^$ch:" "$tmp/ascii.txt"
done
[ $fails -eq 0 ] || { echo "$fails failed"; exit 1; }
echo "vcd_sigrok: ok"
