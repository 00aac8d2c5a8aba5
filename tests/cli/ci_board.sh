#!/usr/bin/env bash
# Screen and EEPROM expectations, injected faults, power-off/on and the
# JUnit report, on the bicycle computer run as a process.
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"

# vcd_changes FILE SCOPE NAME VALUE: how often the wire took that value.
vcd_changes() {
  local id
  id=$(awk -v s="$2" -v n="$3" '$1 == "$scope" { scope = $3 } $1 == "$var" && scope == s && $5 == n { print $4 }' "$1")
  grep -cx -- "$4$id" "$1"
}

# Screen: a screenshot of a run is the reference of the same run; the same
# reference with one pixel changed fails, names the pixel and leaves the
# actual frame and the difference image beside it.
printf 'at 2 screenshot ref.png\n' >shot.txt
expect_run screenshot 0 "$sim" "$bin" --headless --eeprom e0.bin --script shot.txt --uart /dev/null
rm -f e0.bin
pngtool set ref.png mod.png 300 200 0 # white there: the setup page's frame is at the left
cat >screen.txt <<'S'
at 2 expect screen ref.png
at 2 expect screen ref.png at 10,10 size 100,50
at 2 expect screen mod.png
S
expect_run screen 1 "$sim" "$bin" --headless --eeprom e0.bin --script screen.txt --uart /dev/null --junit screen.xml
has screen-fail-line err 'screen.txt:3: expect screen mod.png: 1 pixel differs at 2.000 s, the first at (300,200): expected 0, seen 255; wrote mod.actual.png and mod.diff.png'
[ "$(wc -l <err)" -eq 1 ] && ok "screen: lines 1 and 2 pass" || bad "screen: $(cat err)"
cmp -s ref.png mod.actual.png && ok "screen: the actual frame is the screenshot" || bad "screen: actual differs"
[ "$(pngtool count mod.diff.png 255 0 0)" = 1 ] && [ "$(pngtool get mod.diff.png 300 200)" = "255 0 0" ] &&
  ok "screen: the difference image marks (300,200)" || bad "screen: diff image"
# A region outside the change passes against the modified reference; a
# reference of the region's size works too.
printf 'at 2 expect screen mod.png at 0,0 size 200,150\n' >region.txt
expect_run screen-region 0 "$sim" "$bin" --headless --eeprom e0.bin --script region.txt --uart /dev/null
# An unreadable reference is a refused input.
printf 'not a png' >broken.png
printf 'at 1 expect screen broken.png\n' >broken.txt
expect_run screen-broken 3 "$sim" "$bin" --headless --script broken.txt --uart /dev/null
has screen-broken-line err 'broken.txt:1: expect screen broken.png: reference broken.png'

# The JUnit report of that run: valid XML, the three cases, one failed.
python3 - screen.xml <<'PY' && ok "junit: parses, 3 cases, 1 failure" || bad "junit"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
cases = root.findall("./testsuite/testcase")
assert len(cases) == 3, len(cases)
failed = [c for c in cases if c.find("failure") is not None]
assert len(failed) == 1 and "line 3:" in failed[0].get("name"), [c.get("name") for c in failed]
assert "1 pixel differs" in failed[0].find("failure").get("message")
assert root.get("tests") == "3" and root.get("failures") == "1"
suite = root.find("testsuite")
assert suite.get("name") == "screen.txt" and "Programa compilado" in suite.find("system-out").text
PY

# EEPROM: an erased part; through the setup pages with MODE1 (key 5) into
# normal mode; the first save comes within 30 s and writes the record:
# "QORLIN2016", the 2000 mm wheel (0x07d0) at 12, km (1) at 23.
cat >save.txt <<'S'
at 2 key 5
at 2.5 key 5
at 3 key 5
at 3.5 key 5
at 3.6 expect eeprom 0 ff ff ff    # nothing saved in setup mode
at 35 expect eeprom 0 51 4f 52 4c 49 4e 32 30 31 36
at 35 expect eeprom 12 07 d0
at 35 expect eeprom 23 01
S
rm -f save.bin
expect_run eeprom-first-save 0 "$sim" "$bin" --headless --eeprom save.bin --script save.txt --uart /dev/null
printf 'at 1 expect eeprom 0x1fe ff 00\n' >eeprom-bad.txt
expect_run eeprom-mismatch 1 "$sim" "$bin" --headless --eeprom save.bin --script eeprom-bad.txt --uart /dev/null
has eeprom-mismatch-line err 'eeprom-bad.txt:1: expect eeprom 0x1fe ff 00: at 1.000 s the EEPROM holds ff ff (first difference at address 511)'

# A dead EEPROM at start-up: a stored record (miles, a 2100 mm wheel) is not
# read, so the bicycle computer starts in setup mode with the defaults, the
# screen of a start with an erased part. Once the part answers again, the
# first save in normal mode reaches it.
python3 -c "
e = bytearray(b'\xff' * 512); e[0:10] = b'QORLIN2016'; e[12:14] = bytes([0x08, 0x34])
e[14:22] = bytes(8); e[22] = 15; e[23] = 0
open('record.bin', 'wb').write(e)"
cp record.bin normal.bin
printf 'at 2 screenshot normal.png\n' >normal.txt
expect_run record-starts-normal 0 "$sim" "$bin" --headless --eeprom normal.bin --script normal.txt --uart /dev/null
cmp -s normal.png ref.png && bad "record-starts-normal: the record's start shows the setup page" || ok "record-starts-normal: not the setup page"
cat >dead.txt <<'S'
at 0 fault eeprom absent for 1.2
at 2 expect screen ref.png          # the setup page, as with an erased part
at 2.5 key 5
at 3 key 5
at 3.5 key 5
at 4 key 5
at 36 expect eeprom 12 07 d0        # the default wheel replaces 2100 mm
at 36 expect eeprom 23 01           # km replaces miles
S
cp record.bin dead.bin
expect_run eeprom-absent 0 "$sim" "$bin" --headless --eeprom dead.bin --script dead.txt --uart /dev/null --vcd dead.vcd
[ "$(vcd_changes dead.vcd fault eeprom_absent 1)" = 1 ] && [ "$(vcd_changes dead.vcd fault eeprom_absent 0)" = 2 ] &&
  ok "eeprom-absent: the fault is in the trace" || bad "eeprom-absent: trace $(grep eeprom_absent dead.vcd)"
# The same from the command line, for the whole run: setup mode, no save.
cp record.bin dead2.bin
printf 'at 2 expect screen ref.png\n' >dead2.txt
expect_run fault-option 0 "$sim" "$bin" --headless --eeprom dead2.bin --script dead2.txt --uart /dev/null --fault eeprom-absent
cmp -s record.bin dead2.bin && ok "fault-option: the part kept its record" || bad "fault-option: record changed"
# A held bus: the start-up read never ends; the run still ends on time.
expect_run iic-stuck 0 "$sim" "$bin" --headless --until 2 --uart /dev/null --fault iic-stuck

# Power off and on: dark while off, a new start (a second banner) after;
# power-on with power there already changes nothing.
cat >power.txt <<'S'
at 1 power-on
at 2 power-off
at 2.5 expect led left off
at 2.5 expect led right off
at 2.5 expect segs 0x00
at 2.5 expect uart "Programa compilado"
at 3 power-on
at 4.5 expect screen ref.png at 0,0 size 200,150
S
expect_run power 0 "$sim" "$bin" --headless --eeprom e0.bin --script power.txt --uart power.out --vcd power.vcd
[ "$(grep -c '^Programa compilado' power.out)" = 2 ] && ok "power: two starts" || bad "power: $(cat power.out)"
[ "$(vcd_changes power.vcd board power 0)" = 1 ] && [ "$(vcd_changes power.vcd board power 1)" = 2 ] &&
  ok "power: in the trace" || bad "power: trace"
# Before the firmware has set its pins up, no LED is lit.
printf 'at 0.001 expect led right on\n' >led.txt
expect_run led-mismatch 1 "$sim" "$bin" --headless --eeprom e0.bin --script led.txt --uart /dev/null
has led-mismatch-line err 'led.txt:1: expect led right on: the right LED is off at 0.001 s'

# Contact bounce: the firmware debounces, so one tap of MODE1 with bouncing
# contacts still moves the setup on by exactly one page, as a clean one does.
printf 'at 2 key 5\nat 3 screenshot page2.png\n' >clean.txt
expect_run bounce-clean 0 "$sim" "$bin" --headless --eeprom e0.bin --script clean.txt --uart /dev/null
cmp -s page2.png ref.png && bad "bounce-clean: the tap did nothing" || ok "bounce-clean: next page"
printf 'at 1 bounce keys on\nat 2 key 5\nat 3 expect screen page2.png\n' >bounce.txt
expect_run bounce-keys 0 "$sim" "$bin" --headless --eeprom e0.bin --script bounce.txt --uart /dev/null --vcd bounce.vcd
[ "$(vcd_changes bounce.vcd fault key_bounce 1)" = 1 ] && ok "bounce: in the trace" || bad "bounce: trace"

finish "board"
