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
