#!/usr/bin/env bash
# The desktop window under a virtual X server: runs the window tests of the
# front-end test binary (they skip without EV40_WINDOW_TEST) inside xvfb-run,
# and ev40sim itself in a window.
# Usage: ui_window.sh EV40SIM BUILD_DIR
set -euo pipefail
build=$(realpath "$2")
if ! command -v xvfb-run >/dev/null; then
  echo "FAIL: xvfb-run is not installed (Debian package xvfb; tools/deps.sh test installs it)"
  exit 1
fi
bin=$build/tests/frontends_tests
[ -x "$bin" ] || { echo "missing $bin"; exit 1; }
export EV40_WINDOW_TEST=1
# libdbus, which SDL opens, keeps one buffer for the life of the process.
supp=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$supp" "$tmp"' EXIT
echo "leak:libdbus-1.so" >"$supp"
export LSAN_OPTIONS="suppressions=$supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" --gtest_filter='WindowTest.*'

# ev40sim itself opens the window through its module, which brings SDL2 in
# (a headless run loads neither: tests/cli/modules.sh), and ends it at --until.
sim=$(realpath "$1")
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" env LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" \
  "$sim" "$build/firmware/bikecomp.bin" --until 0.5 --speed max --window-screenshot "$tmp/window.png" \
  --uart "$tmp/uart.txt"
cat "$tmp"/ld.* | sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  generating link map.*/\1/p' >"$tmp/loaded"
for f in ev40sim-window.so libSDL2; do
  grep -q "$f" "$tmp/loaded" || { echo "FAIL: the window run did not load $f"; exit 1; }
done
head -c 8 "$tmp/window.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" ||
  { echo "FAIL: no window screenshot"; exit 1; }
grep -q "^Programa compilado el dia: " "$tmp/uart.txt" || { echo "FAIL: the firmware did not run in the window"; exit 1; }
echo "ev40sim in a window: its module and SDL2 loaded, window screenshot written"
