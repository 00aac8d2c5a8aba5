#!/usr/bin/env bash
# The start-up banner is the first thing on UART0 after reset, exactly, for
# the ROM image, the ELF and the ELF loaded into SDRAM; two runs agree byte
# for byte.
set -euo pipefail
sim=$1 build=$2
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
epoch=$(cache EV40_SOURCE_DATE_EPOCH)
author=$(cache EV40_AUTHOR)
title=$(cache EV40_TITLE)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$epoch" ]; then
  printf '\nPrograma compilado el dia: %s a las %s\nAutor: %s\n%s\n' \
    "$(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y')" "$(date -u -d "@$epoch" '+%H:%M:%S')" "$author" "$title" \
    >"$tmp/expected"
fi
for args in "$build/firmware/bikecomp.bin" "$build/firmware/bikecomp.elf" "$build/firmware/bikecomp.elf --boot ram"; do
  # shellcheck disable=SC2086
  "$sim" $args --headless --until 1 --uart "$tmp/out" --eeprom "$tmp/e.bin"
  if [ -n "$epoch" ]; then
    cmp "$tmp/expected" "$tmp/out" || { echo "banner differs for: $args"; od -c "$tmp/out" | head; exit 1; }
  else
    grep -q "^Programa compilado el dia: ... .. .... a las ..:..:..$" "$tmp/out"
  fi
  # shellcheck disable=SC2086
  "$sim" $args --headless --until 1 --uart "$tmp/out2" --eeprom "$tmp/e.bin"
  cmp "$tmp/out" "$tmp/out2"
done
echo "banner: ok"
