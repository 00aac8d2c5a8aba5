#!/usr/bin/env bash
# --svd: the CMSIS-SVD description generated from the models' register
# tables. Well-formed XML, every name an identifier and unique where it
# must be, every register inside its peripheral's window and every field
# inside its register, no two fields sharing a bit; and the places the
# firmware's documentation gives (addresses, reset values, bit positions)
# are where the description puts them.
set -uo pipefail
sim=$(realpath "$1") build=$(realpath "$2")
source "$(dirname "$0")/lib/check.bash"

expect_run "svd: written" 0 "$sim" --svd "$tmp/board.svd"
"$sim" --svd - >"$tmp/stdout.svd" 2>"$tmp/err"
cmp -s "$tmp/board.svd" "$tmp/stdout.svd" && ok "svd: - is standard output, the same text" || bad "svd: stdout differs"
expect_run "svd: an image is not needed, one is ignored" 0 "$sim" --svd "$tmp/again.svd" "$bin"
cmp -s "$tmp/board.svd" "$tmp/again.svd" && ok "svd: the same every time" || bad "svd: not reproducible"
expect_run "svd: unwritable path" 4 "$sim" --svd "$tmp/no/such/dir/x.svd"
[ "$(wc -l <"$tmp/err")" = 1 ] && has "svd: one line says why" "$tmp/err" "cannot write the register description"
expect_run "svd: no file named" 2 "$sim" --svd

python3 - "$tmp/board.svd" >"$tmp/check.txt" 2>&1 <<'PY'
import re, sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
fails = []
ident = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
num = lambda e, tag: int(e.findtext(tag), 0)
periph = {}
for p in root.iter("peripheral"):
    name = p.findtext("name")
    if not ident.match(name): fails.append("peripheral name " + name)
    if name in periph: fails.append("two peripherals " + name)
    base, size = num(p, "baseAddress"), num(p.find("addressBlock"), "size")
    regs = {}
    for r in p.iter("register"):
        rn = r.findtext("name")
        if not ident.match(rn) or rn in regs: fails.append("register %s.%s" % (name, rn))
        off, bits = num(r, "addressOffset"), num(r, "size")
        if off + bits // 8 > size: fails.append("%s.%s outside the window" % (name, rn))
        taken = 0
        fields = {}
        for f in r.iter("field"):
            fn, lo, w = f.findtext("name"), num(f, "bitOffset"), num(f, "bitWidth")
            mask = ((1 << w) - 1) << lo
            if not ident.match(fn) or fn in fields: fails.append("field %s.%s.%s" % (name, rn, fn))
            if lo + w > bits or w < 1: fails.append("%s.%s.%s outside the register" % (name, rn, fn))
            if taken & mask: fails.append("%s.%s.%s overlaps" % (name, rn, fn))
            taken |= mask
            fields[fn] = (lo, w)
        regs[rn] = dict(addr=base + off, size=bits, reset=num(r, "resetValue"), access=r.findtext("access"),
                        read=r.findtext("readAction"), fields=fields)
    periph[name] = regs

def reg_at(addr):
    for pn, regs in periph.items():
        for rn, r in regs.items():
            if r["addr"] == addr: return pn + "." + rn, r
    return None, None

def expect(what, got, want):
    if got != want: fails.append("%s: %r, documented %r" % (what, got, want))

# From the firmware's documentation: addresses, reset values, bits.
name, r = reg_at(0x01E0000C)
expect("0x01E0000C", name, "INTC.INTMSK")
if r:
    expect("INTMSK reset", r["reset"], 0x07FFFFFF)
    expect("BIT_TIMER4", r["fields"].get("TIMER4"), (9, 1))
    expect("BIT_TIMER5", r["fields"].get("TIMER5"), (8, 1))
    expect("BIT_PB (EINT4-7)", r["fields"].get("EINT4567"), (21, 1))
    expect("BIT_GLOBAL", r["fields"].get("GLOBAL"), (26, 1))
name, r = reg_at(0x01D00024)
expect("0x01D00024", name, "UART0.URXH")
if r: expect("URXH0 read pops the FIFO", r["read"], "modify")
name, r = reg_at(0x02140000)
expect("0x02140000", name and name.split(".")[1], "SEGS")
if r: expect("SEGS is 8-bit", r["size"], 8)
# The keypad at KEYPAD_ADDR: a window whose rows are read at addresses
# that select them, each 8-bit.
keypad = [p for p in root.iter("peripheral") if int(p.findtext("baseAddress"), 0) == 0x06000000]
expect("a peripheral at 0x06000000 (KEYPAD_ADDR)", len(keypad), 1)
if keypad: expect("keypad rows 8-bit", sorted({int(r.findtext("size")) for r in keypad[0].iter("register")}), [8])
name, r = reg_at(0x01D50008)
expect("0x01D50008", name, "PWM_TIMERS.TCON")
if r:
    for f, at in [("START4", 20), ("UPDATE4", 21), ("RELOAD4", 23), ("START5", 24), ("UPDATE5", 25), ("RELOAD5", 26)]:
        expect("TCON " + f, r["fields"].get(f), (at, 1))
name, r = reg_at(0x01D50000)
expect("0x01D50000", name, "PWM_TIMERS.TCFG0")
if r: expect("TCFG0 prescaler of timers 4 and 5", r["fields"].get("PRESCALER2"), (16, 8))
name, r = reg_at(0x01D50004)
if r:
    expect("TCFG1 timer 4", r["fields"].get("MUX4"), (16, 4))
    expect("TCFG1 timer 5", r["fields"].get("MUX5"), (20, 4))
nfields = sum(len(r["fields"]) for regs in periph.values() for r in regs.values())
nregs = sum(len(regs) for regs in periph.values())
print("%d peripherals, %d registers, %d fields" % (len(periph), nregs, nfields))
for f in fails: print("FAIL", f)
sys.exit(1 if fails else 0)
PY
rc=$?
cat "$tmp/check.txt"
[ $rc = 0 ] && ok "svd: well-formed and where the documentation puts it" || bad "svd: see above"

finish "svd"
