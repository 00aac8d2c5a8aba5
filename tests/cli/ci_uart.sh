#!/usr/bin/env bash
# UART expectations, input and live output, with the bicycle computer and
# the echo test firmware run as processes.
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"

# The banner (the firmware's build date line) matched; the run ends as soon
# as it has appeared, long before --until.
expect_run banner-seen 0 "$sim" "$bin" --headless --until 30 --expect-uart "Programa compilado el dia: " \
  --expect-uart "Autor: " --stats
grep -q "^ev40sim: [0-9.]* s emulated" err && awk '/s emulated/ { exit !($2 < 5) }' err &&
  ok "banner-seen: ended early ($(awk '/s emulated/ {print $2}' err) s emulated)" || bad "banner-seen: ran on: $(cat err)"
# A text that never comes: status 1, one line naming it and what was seen.
expect_run banner-missed 1 "$sim" "$bin" --headless --until 2 --expect-uart "Autor: nobody" --expect-uart "Autor: "
has banner-missed-line err '--expect-uart "Autor: nobody": not seen; the run ended at 2.000 s'
has banner-missed-context err 'UART0 sent 116 bytes'
[ "$(wc -l <err)" -eq 1 ] && ok "banner-missed: one line" || bad "banner-missed: $(wc -l <err) lines"

# The echo firmware: a file on UART0's receive line comes back; a '!' makes
# it take an interrupt it has no handler for, and --fail-uart catches the
# BSP's fatal message at once.
printf 'hello\nsecond line\n' >in0.txt
expect_run uart-in-file 0 "$sim" "$echo_elf" --headless --until 0.5 --uart-in in0.txt --uart out0.txt
tail -n 2 out0.txt >got.txt
printf 'hello\nsecond line\n' | cmp -s - got.txt && ok "uart-in-file: echoed" || bad "uart-in-file: $(od -c got.txt)"
printf 'abc!def' >bang.txt
expect_run fail-uart 1 "$sim" "$echo_elf" --headless --until 5 --uart-in bang.txt --fail-uart "ERROR FATAL" --stats
has fail-uart-line err '--fail-uart "ERROR FATAL": appeared at'
awk '/s emulated/ { exit !($2 < 1) }' err && ok "fail-uart: ended at once" || bad "fail-uart: ran on"
# Not there: the run passes.
expect_run fail-uart-absent 0 "$sim" "$echo_elf" --headless --until 0.2 --fail-uart "ERROR FATAL"

# A script's bytes, with escapes, and expectations on both channels.
cat >s.txt <<'S'
at 0.1 uart "x\ty\x41\\\"#\n"   # a '#' inside the text is text
at 0.1 uart1 "to one\r\n"
at 0.1 expect uart "x\tyA\\\"#\n" within 0.1
at 0.1 expect uart1 "to one\r\n" within 0.1
at 0.3 expect uart "never" within 0.1
S
expect_run script-uart 1 "$sim" "$echo_elf" --headless --script s.txt --uart out0.txt --uart1 out1.txt
has script-uart-0 out0.txt "$(printf 'x\tyA\\"#')"
has script-uart-1 out1.txt "to one"
has script-uart-fail err 's.txt:5: expect uart "never" within 0.1: not seen by 0.400 s'
[ "$(wc -l <err)" -eq 1 ] && ok "script-uart: only line 5 failed" || bad "script-uart: $(cat err)"

# Standard input, as a pipe: UART0 (--uart-in -) and UART1 (--uart1-in -).
printf 'from a pipe\n' | "$sim" "$echo_elf" --headless --until 0.5 --uart-in - --expect-uart "from a pipe" >out 2>err &&
  ok "uart-in-stdin" || bad "uart-in-stdin: $(cat err)"
printf 'one\n' | "$sim" "$echo_elf" --headless --until 0.5 --uart1-in - --uart1 - --uart /dev/null >out 2>err
printf 'echo ready\none\n' | cmp -s - out && ok "uart1-in-stdin" || bad "uart1-in-stdin: $(od -c out | head)"

# Live output: while a real-time run of 30 s is still going, the banner is
# already in the --uart file, and already through a pipe.
"$sim" "$bin" --headless --speed realtime --until 30 --uart live.txt >/dev/null 2>&1 &
pid=$!
found=0
for _ in $(seq 100); do
  if grep -q "^Autor: " live.txt 2>/dev/null; then found=1; break; fi
  sleep 0.1
done
if [ $found -eq 1 ] && kill -0 $pid 2>/dev/null; then ok "live-file: banner while running"; else bad "live-file"; fi
kill $pid 2>/dev/null; wait $pid 2>/dev/null
: >piped.txt
{ "$sim" "$bin" --headless --speed realtime --until 30 & echo $! >pid.txt; wait; } 2>/dev/null | {
  while IFS= read -r line; do
    case $line in Autor:*) kill -0 "$(cat pid.txt)" 2>/dev/null && echo running >piped.txt; kill "$(cat pid.txt)"; break ;; esac
  done
  cat >/dev/null
}
has live-pipe piped.txt running

finish "UART"
