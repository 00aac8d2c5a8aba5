#!/usr/bin/env bash
# Exit statuses and the command-line error format: 2 for a bad command line
# (one line of reason, one pointing at --help), 3 for a refused input, 4 for
# an output that cannot be written, 5 for --timeout.
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"

# A bad command line: name | expected reason | arguments.
while IFS='|' read -r name want args; do
  [ -z "$name" ] && continue
  # shellcheck disable=SC2086
  eval "set -- $args"
  "$sim" "$@" >out 2>err
  rc=$?
  if [ $rc -ne 2 ]; then bad "$name: exit $rc"; sed 's/^/     /' err; continue; fi
  if [ "$(wc -l <err)" -ne 2 ] || ! sed -n 2p err | grep -q -- "--help" || ! grep -qF -- "$want" err; then
    bad "$name: wanted '$want' and a --help line:"; sed 's/^/     /' err; continue
  fi
  if grep -qE 'Error|Usage|[0-9]{20}' err; then bad "$name: internal names or huge numbers: $(head -1 err)"; continue; fi
  [ -s out ] && { bad "$name: wrote to standard output"; continue; }
  ok "$name: $(head -1 err)"
done <<EOF_TABLE
unknown-option|unknown option --frobnicate|"$bin" --frobnicate
no-image|no firmware image given|--headless
two-images|unexpected argument|"$bin" "$bin" --headless
until-text|--until: 'abc' is not a number of seconds|"$bin" --headless --until abc
until-negative|--until: '-1' is not a number of seconds|"$bin" --headless --until -1
until-nan|--until: 'nan' is not a number of seconds|"$bin" --headless --until nan
until-missing|--until needs a value|"$bin" --headless --until
timeout-zero|--timeout: '0' is not a number of seconds above 0|"$bin" --headless --timeout 0
boot|--boot: 'flash' is neither rom nor ram|"$bin" --headless --boot flash
speed|--speed: 'fast' is neither max nor realtime|"$bin" --headless --speed fast
gdb-port|--gdb: '70000' is not a TCP port|"$bin" --headless --gdb 70000
screenshot-stdout|--screenshot: a PNG does not go to standard output|"$bin" --headless --until 1 --screenshot -
record-headless|--record records a window or terminal session: it does nothing with --headless|"$bin" --headless --record r.txt
window-shot-headless|--window-screenshot shows the window: it does nothing with --headless|"$bin" --headless --window-screenshot w.png
bad-escape|--expect-uart 'a\q': unknown escape '\q'|"$bin" --headless --expect-uart 'a\q'
empty-text|--fail-uart: the text is empty|"$bin" --headless --fail-uart ''
fault|--fault: 'gremlins' is none of|"$bin" --headless --fault gremlins
stdin-twice|standard input can feed one of --uart-in and --uart1-in|"$bin" --headless --uart-in - --uart1-in -
EOF_TABLE
[ -e r.txt ] || [ -e w.png ] && bad "a refused command line created a file" || ok "no file created by a refused command line"

# --help: the options and the exit statuses, status 0.
expect_run help 0 "$sim" --help
has help-statuses out "5  the --timeout ran out"
has help-options out "--expect-uart"

# Refused inputs: status 3, one line.
printf 'hello, this is text\n' >text.bin
mkdir adir
printf 'at 1 key 4\nat 2 frobnicate\n' >bad.txt
head -c 100 /dev/zero >small.eeprom
expect_run image-refused 3 "$sim" text.bin --headless --until 1
expect_run image-missing 3 "$sim" nosuch.bin --headless --until 1
expect_run script-directory 3 "$sim" "$bin" --headless --script adir
has script-directory-line err "script adir is a directory"
expect_run script-line 3 "$sim" "$bin" --headless --script bad.txt
has script-line-line err "bad.txt:2: unknown action 'frobnicate'"
expect_run eeprom-size 3 "$sim" "$bin" --headless --until 1 --eeprom small.eeprom
expect_run uart-in-missing 3 "$sim" "$bin" --headless --until 1 --uart-in nosuch.txt
for f in err; do [ "$(wc -l <$f)" -eq 1 ] && ok "refused: one line" || bad "refused: $(cat $f)"; done

# Outputs that cannot be written: status 4, never a silent success.
expect_run screenshot-unwritable 4 "$sim" "$bin" --headless --until 0.1 --screenshot nodir/x.png --uart /dev/null
has screenshot-unwritable-line err "nodir/x.png"
printf 'at 0.1 screenshot nodir/y.png\n' >shot.txt
expect_run script-screenshot-unwritable 4 "$sim" "$bin" --headless --script shot.txt --uart /dev/null
has script-screenshot-unwritable-line err "nodir/y.png"
expect_run uart-unwritable 4 "$sim" "$bin" --headless --until 0.1 --uart nodir/u.txt
expect_run junit-unwritable 4 "$sim" "$bin" --headless --until 0.1 --uart /dev/null --junit nodir/j.xml
expect_run uart-full 4 "$sim" "$bin" --headless --until 1 --uart /dev/full
has uart-full-line err "No space left on device"
# An expectation failure and an unwritable output: the higher status.
printf 'at 0.1 expect segs 0x42\nat 0.1 screenshot nodir/z.png\n' >both.txt
expect_run worst-wins 4 "$sim" "$bin" --headless --script both.txt --uart /dev/null
[ "$(wc -l <err)" -eq 2 ] && ok "worst-wins: both lines" || bad "worst-wins: $(cat err)"

# --timeout: a run that would not end (headless, no --until, no script).
start=$(date +%s)
expect_run timeout 5 "$sim" "$bin" --headless --timeout 2 --uart /dev/null --expect-uart "never" --junit t.xml
took=$(($(date +%s) - start))
[ $took -lt 15 ] && ok "timeout: ended after $took s" || bad "timeout: took $took s"
has timeout-line err "timed out: --timeout 2 s of wall time passed at"
has timeout-expectation err '--expect-uart "never": not seen; the run timed out'
python3 -c "
import sys, xml.etree.ElementTree as ET
r = ET.parse('t.xml').getroot()
assert r.get('failures') == '1', r.get('failures')
" && ok "timeout: the report is written" || bad "timeout: report"
# A debugger that never comes: the time-out still ends the run.
start=$(date +%s)
expect_run timeout-gdb 5 "$sim" "$bin" --headless --gdb 39517 --timeout 1
took=$(($(date +%s) - start))
[ $took -lt 15 ] && ok "timeout-gdb: ended after $took s" || bad "timeout-gdb: took $took s"

finish "exit statuses"
