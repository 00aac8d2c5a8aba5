#!/usr/bin/env bash
# With no display and no terminal (as in CI), the plain run command falls
# back to a headless run and says so on standard error, instead of failing.
# Usage: ui_fallback.sh EV40SIM BUILD_DIR
set -uo pipefail
sim=$(realpath "$1")
img=$(realpath "$2")/firmware/bikecomp.elf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$sim" --until 2 --screenshot end.png "$img" \
  </dev/null >uart.txt 2>err.txt
rc=$?
if [ $rc -ne 0 ]; then
  echo "FAIL: exit status $rc"; cat err.txt; exit 1
fi
if ! grep -q 'running headless' err.txt; then
  echo "FAIL: no note about the headless run on stderr:"; cat err.txt; exit 1
fi
if [ "$(wc -l <err.txt)" -ne 1 ]; then
  echo "FAIL: more than the one-line note on stderr:"; cat err.txt; exit 1
fi
if [ ! -s end.png ]; then
  echo "FAIL: the headless run wrote no screenshot"; exit 1
fi
echo "ok: $(cat err.txt)"
# DISPLAY names an X server that is not there: still one line, saying so.
# (libdbus, which SDL opens, keeps one buffer for the life of the process.)
echo "leak:libdbus-1.so" >lsan.supp
LSAN_OPTIONS="suppressions=$tmp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:7919 XAUTHORITY=/nonexistent "$sim" --until 0.5 "$img" \
  </dev/null >uart.txt 2>err.txt
rc=$?
if [ $rc -ne 0 ] || [ "$(wc -l <err.txt)" -ne 1 ] \
  || ! grep -qx 'ev40sim: no display (the X display :7919 does not answer) and no terminal: running headless' err.txt; then
  echo "FAIL: dead X display: exit $rc, stderr:"; cat err.txt; exit 1
fi
echo "ok: $(cat err.txt)"
