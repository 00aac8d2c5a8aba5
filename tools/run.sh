#!/usr/bin/env bash
# Builds everything and runs the bicycle computer on the emulated board:
# in a window when there is a display, in the terminal when there is one,
# headless otherwise. Extra arguments go to ev40sim.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEV40_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/emulator/ev40sim build/firmware/bikecomp.bin --eeprom build/eeprom.bin "$@"
