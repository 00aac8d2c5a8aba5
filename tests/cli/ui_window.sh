#!/usr/bin/env bash
# The desktop window under a virtual X server: runs the window tests of the
# front-end test binary (they skip without EV40_WINDOW_TEST) inside xvfb-run.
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
trap 'rm -f "$supp"' EXIT
echo "leak:libdbus-1.so" >"$supp"
export LSAN_OPTIONS="suppressions=$supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" --gtest_filter='WindowTest.*'
