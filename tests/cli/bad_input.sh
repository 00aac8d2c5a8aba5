#!/usr/bin/env bash
# Bad images, options and scripts: a one-line reason and a non-zero exit,
# never a crash.
set -uo pipefail
sim=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
expect_error() {  # name, expected text, command...
  local name=$1 want=$2
  shift 2
  "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  local rc=$?
  if [ $rc -eq 0 ] || [ $rc -ge 128 ]; then
    echo "FAIL $name: exit $rc"; fails=$((fails + 1)); return
  fi
  if ! grep -q -- "$want" "$tmp/stderr" "$tmp/stdout"; then
    echo "FAIL $name: no '$want' in:"; cat "$tmp/stderr"; fails=$((fails + 1)); return
  fi
  echo "ok   $name: $(head -n1 "$tmp/stderr")"
}
printf 'hello, this is text\n' >"$tmp/text.bin"
: >"$tmp/empty.bin"
head -c 300 "$build/firmware/bikecomp.elf" >"$tmp/truncated.elf"
cp /bin/true "$tmp/x86.elf"
printf 'at 1 key 4\nat two key 5\n' >"$tmp/bad.script"
printf 'at 1 jump\n' >"$tmp/bad2.script"
head -c 100 /dev/zero >"$tmp/small.eeprom"
# A program linked to run from SDRAM only, and one whose uninitialised data
# would not fit in SDRAM.
printf '.global main\nmain: b main\n' >"$tmp/ram.s"
printf '.global main\nmain: b main\n.bss\n.space 0x10000000\n' >"$tmp/huge.s"
arm-none-eabi-gcc -nostdlib -Wl,-Ttext=0x0C100000 -Wl,-emain "$tmp/ram.s" -o "$tmp/ram.elf"
arm-none-eabi-gcc -nostdlib -Wl,-Ttext=0x0C100000 -Wl,-emain "$tmp/huge.s" -o "$tmp/huge.elf"
expect_error text "not a firmware image" "$sim" "$tmp/text.bin" --headless --until 0
expect_error empty "is empty" "$sim" "$tmp/empty.bin" --headless --until 0
expect_error truncated "truncated\|unreadable\|not an ELF" "$sim" "$tmp/truncated.elf" --headless --until 0
expect_error other-machine "not a 32-bit little-endian ARM" "$sim" "$tmp/x86.elf" --headless --until 0
# Files that cannot be opened: the system's reason after the name.
expect_error missing "cannot open image .*nothing.bin: No such file or directory" "$sim" "$tmp/nothing.bin" --headless --until 0
mkdir "$tmp/dir.bin"
expect_error image-is-a-directory "image .*dir.bin is a directory, not a file" "$sim" "$tmp/dir.bin" --headless --until 0
expect_error missing-script "cannot open script .*nothing.txt: No such file or directory" \
  "$sim" "$build/firmware/bikecomp.bin" --headless --script "$tmp/nothing.txt"
expect_error uart-in-missing-dir "cannot write UART output to .*/no/dir/u.txt: No such file or directory" \
  "$sim" "$build/firmware/bikecomp.bin" --headless --until 0 --uart "$tmp/no/dir/u.txt"
expect_error uart-to-a-directory "cannot write UART output to .*dir.bin: Is a directory" \
  "$sim" "$build/firmware/bikecomp.bin" --headless --until 0 --uart "$tmp/dir.bin"
# Permission denied needs a user the file system says no to: root is never
# refused, so run as nobody when that user can reach the binary.
mkdir "$tmp/locked" && chmod 755 "$tmp" "$tmp/locked"
if setpriv --reuid=65534 --regid=65534 --clear-groups "$sim" --version >/dev/null 2>&1; then
  expect_error uart-permission-denied "cannot write UART output to .*locked/u.txt: Permission denied" \
    setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$sim" "$build/firmware/bikecomp.bin" --headless --until 0 --uart "$tmp/locked/u.txt"
else
  echo "note uart-permission-denied: not run (the binary is out of reach of user nobody)"
fi
expect_error unknown-option "unknown option --frobnicate" "$sim" --frobnicate "$build/firmware/bikecomp.bin"
expect_error bad-script-line ":2:" "$sim" "$build/firmware/bikecomp.bin" --headless --script "$tmp/bad.script"
expect_error unknown-action "unknown action" "$sim" "$build/firmware/bikecomp.bin" --headless --script "$tmp/bad2.script"
expect_error eeprom-size "512" "$sim" "$build/firmware/bikecomp.bin" --headless --until 0 --eeprom "$tmp/small.eeprom"
expect_error ram-boot-bin "ELF" "$sim" "$build/firmware/bikecomp.bin" --headless --until 0 --boot ram
expect_error ram-elf-from-rom "outside the 2 MB ROM" "$sim" "$tmp/ram.elf" --headless --until 0
expect_error huge-bss "does not run from SDRAM" "$sim" "$tmp/huge.elf" --headless --until 0 --boot ram
if "$sim" "$tmp/ram.elf" --headless --until 0.01 --boot ram >/dev/null 2>"$tmp/stderr"; then
  echo "ok   ram-elf: runs with --boot ram"
else
  echo "FAIL ram-elf: $(cat "$tmp/stderr")"; fails=$((fails + 1))
fi
[ $fails -eq 0 ] && echo "bad input: ok"
exit $fails
