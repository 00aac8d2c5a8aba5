#!/usr/bin/env bash
# Installed like a tool: `cmake --install` into a scratch prefix and the
# Debian package unpacked with dpkg -x each give an ev40sim that runs from
# anywhere (nothing of the source or build tree needed) with its firmware,
# man page and bash completion.
set -euo pipefail
sim=$(realpath "$1") build=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
epoch=$(sed -n "s/^EV40_SOURCE_DATE_EPOCH:[A-Z]*=//p" "$build/firmware/CMakeCache.txt")
fails=0
check() {  # name, command...: the command must succeed
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

cmake --install "$build" --prefix "$tmp/p" >/dev/null
p=$tmp/p
for f in bin/ev40sim share/ev40sim/firmware/bikecomp.bin share/ev40sim/firmware/bikecomp.elf \
  share/man/man1/ev40sim.1.gz share/bash-completion/completions/ev40sim share/doc/ev40sim/README.md \
  share/doc/ev40sim/examples/hello/CMakeLists.txt; do
  check "installed $f" test -s "$p/$f"
done

# --version: the project's version; with an image, the build date it carries
# (the firmware was built with a fixed time: the date as GCC writes it).
cd /
out=$("$p/bin/ev40sim" --version)
check "--version: $out" grep -qx "ev40sim $version\( (git [0-9a-f]\{12\}\(, modified\)\?)\)\?" <<<"$out"
if [ -n "$epoch" ]; then
  want="built $(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y %H:%M:%S')"
  out=$("$p/bin/ev40sim" --version "$p/share/ev40sim/firmware/bikecomp.bin")
  check "--version IMAGE: $(tail -n1 <<<"$out")" grep -qF "$want" <<<"$out"
fi
set +e
"$p/bin/ev40sim" --version "$tmp/nothing.bin" 2>"$tmp/err"
rc=$?
set -e
check "--version of a missing image: exit $rc, $(cat "$tmp/err")" \
  grep -q "cannot open image .*nothing.bin: No such file or directory" "$tmp/err"

# The installed binary runs the installed firmware, in a directory of its own.
mkdir "$tmp/run" && cd "$tmp/run"
"$p/bin/ev40sim" "$p/share/ev40sim/firmware/bikecomp.bin" --headless --until 1 --uart uart.txt
check "installed firmware runs: banner" grep -q "^Programa compilado el dia: " uart.txt
# mGBA's core and the window are modules in the library directory's ev40sim/,
# which the installed binary finds relative to itself.
if [ -f "$build/emulator/ev40sim-mgba.so" ]; then
  check "installed module ev40sim-mgba.so" test -n "$(find "$p" -path "*/ev40sim/ev40sim-mgba.so")"
  "$p/bin/ev40sim" "$p/share/ev40sim/firmware/bikecomp.bin" --headless --until 1 --uart uart-mgba.txt --cpu mgba
  check "installed --cpu mgba runs the firmware alike" cmp -s uart.txt uart-mgba.txt
fi
if [ -f "$build/emulator/ev40sim-window.so" ]; then
  check "installed module ev40sim-window.so" test -n "$(find "$p" -path "*/ev40sim/ev40sim-window.so")"
fi
cd /

# The man page: every option of --help, the exit statuses, the script actions.
man -l "$p/share/man/man1/ev40sim.1.gz" 2>/dev/null | col -b >"$tmp/man.txt"
opts=$("$sim" --help | grep -oE -- '(^|[ ,])--[a-z][a-z0-9-]*' | tr -d ' ,' | sort -u)
check "--help lists options ($(wc -l <<<"$opts"))" test "$(wc -l <<<"$opts")" -ge 15
for opt in $opts; do
  grep -q -- "$opt" "$tmp/man.txt" || { echo "FAIL man page lacks $opt"; fails=$((fails + 1)); }
done
# (the exit statuses are the last part of --help: one text for both)
check "man page: exit statuses 0-5" awk 'tolower($0) ~ /^ *exit status/{on=1} on && /^ +[0-5] +[a-z]/{n++} END{exit n!=6}' "$tmp/man.txt"
check "man page: script actions" grep -q "power-cycle" "$tmp/man.txt"

# bash completion: options, their choices, file names.
comp() {  # words...: COMPREPLY for the last word, sorted, one a line
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ev40sim; printf "%s\n" "${COMPREPLY[@]}" | sort' \
    _ "$p/share/bash-completion/completions/ev40sim" "$@"
}
touch "$tmp/run/ride.eeprom"
check "complete --bo" test "$(comp "$p/bin/ev40sim" --bo)" = "--boot"
check "complete --boot" test "$(comp "$p/bin/ev40sim" --boot '')" = "$(printf 'ram\nrom')"
check "complete --speed r" test "$(comp "$p/bin/ev40sim" --speed r)" = "realtime"
check "complete --eeprom FILE" test "$(comp "$p/bin/ev40sim" --eeprom "$tmp/run/ri")" = "$tmp/run/ride.eeprom"
check "complete IMAGE" grep -qx "$p/share/ev40sim/firmware/bikecomp.elf" <<<"$(comp "$p/bin/ev40sim" "$p/share/ev40sim/firmware/")"

# The Debian package: its dependencies are the libraries the binary and its
# modules link, and its ev40sim runs from the unpacked tree.
cpack --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null
deb=$(ls "$tmp"/deb/ev40sim_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmgba libsdl2 libcapstone libpng libelf libstdc++6; do
  check "Depends has $lib" grep -q "$lib" <<<"$depends"
done
dpkg -x "$deb" "$tmp/root"
out=$("$tmp/root/usr/bin/ev40sim" --version "$tmp/root/usr/share/ev40sim/firmware/bikecomp.elf")
check "unpacked .deb: $(head -n1 <<<"$out")" grep -q "^ev40sim $version" <<<"$out"
check "unpacked .deb: man page" test -s "$tmp/root/usr/share/man/man1/ev40sim.1.gz"
if [ -f "$build/emulator/ev40sim-mgba.so" ]; then
  check "unpacked .deb: --cpu mgba" "$tmp/root/usr/bin/ev40sim" "$tmp/root/usr/share/ev40sim/firmware/bikecomp.elf" \
    --headless --until 0.1 --cpu mgba
fi

[ $fails -eq 0 ] || { echo "$fails failed"; exit 1; }
echo "install: ok"
