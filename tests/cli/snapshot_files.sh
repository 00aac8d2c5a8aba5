#!/usr/bin/env bash
# Snapshot files: a session saved by a script's save-state and restored in
# a fresh process goes on exactly as the uninterrupted one (UART bytes,
# screenshots, EEPROM, cycle count, the whole state at the end); damaged and mismatched files are
# refused with one line and status 3.
set -euo pipefail
sim=$1 build=$2
img="$build/firmware/bikecomp.bin"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
cat >session.txt <<'SCRIPT'
at 1.0 key 5
at 1.6 key 4 for 0.3
at 2.2 key 1
at 2.8 key 5
at 3.0 save-state mid.ev40
at 3.4 key 1 for 0.4
at 4.0 screenshot later.png
SCRIPT
grep -v save-state session.txt >plain.txt
run() {  # dir script extra...
  local d=$1 s=$2
  shift 2
  mkdir -p "$d"
  (cd "$d" && "$sim" "$img" --headless --until 4.5 --script "../$s" --eeprom ee.bin --uart uart.txt \
    --screenshot end.png --save-state end.ev40 --stats "$@" 2>stats.txt)
  grep -o '[0-9]* cycles' "$d/stats.txt" >"$d/cycles.txt"
}
run whole plain.txt           # never stopped
run saving session.txt        # stopped at 3.0 s to save, then on
run restored session.txt --load-state ../saving/mid.ev40
[ -s saving/mid.ev40 ] || { echo "no snapshot written"; exit 1; }
for f in later.png end.png ee.bin cycles.txt; do
  cmp whole/$f saving/$f || { echo "saving changed $f"; exit 1; }
  cmp whole/$f restored/$f || { echo "the restored run differs in $f"; exit 1; }
done
cmp whole/uart.txt saving/uart.txt
# The restored run sends what the whole one sent after 3.0 s.
n=$(stat -c %s restored/uart.txt)
[ "$n" -gt 0 ] && tail -c "$n" whole/uart.txt | cmp - restored/uart.txt
# At the end, the whole state: the same bytes from the saving and the restored run.
cmp saving/end.ev40 restored/end.ev40 || { echo "the restored run ends in another state"; exit 1; }
# A snapshot taken from a restored one restores too, without a script.
"$sim" "$img" --headless --until 5 --load-state restored/end.ev40 --uart /dev/null --save-state again.ev40
[ -s again.ev40 ]

refused() {  # what file [image]
  local what=$1 file=$2 image=${3:-$img} rc=0
  "$sim" "$image" --headless --until 5 --load-state "$file" --uart /dev/null 2>err.txt || rc=$?
  [ "$rc" -eq 3 ] || { echo "$what: exit status $rc, expected 3"; cat err.txt; exit 1; }
  [ "$(wc -l <err.txt)" -eq 1 ] || { echo "$what: not one line"; cat err.txt; exit 1; }
  grep -q "snapshot" err.txt || { echo "$what: the line does not say what"; cat err.txt; exit 1; }
}
good=saving/mid.ev40
size=$(stat -c %s $good)
head -c $((size / 2)) $good >truncated.ev40
refused "a truncated file" truncated.ev40
head -c 20 $good >header-only.ev40
refused "a file cut in its header" header-only.ev40
cp $good flipped.ev40
printf '\x5a' | dd of=flipped.ev40 bs=1 seek=$((size - 40)) conv=notrunc status=none
refused "one byte changed" flipped.ev40
cp $good newer.ev40
printf '\x04' | dd of=newer.ev40 bs=1 seek=8 conv=notrunc status=none
refused "a newer version" newer.ev40
grep -q "version 4" err.txt
echo "not a snapshot" >text.ev40
refused "not a snapshot" text.ev40
refused "a missing file" missing.ev40
cp "$img" other.bin
printf 'X' >>other.bin  # another image
refused "another image" $good other.bin
grep -q "another firmware image" err.txt
echo "snapshot files: restored run identical, 7 bad files refused"
