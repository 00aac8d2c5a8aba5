#!/usr/bin/env bash
# Builds an optimised tree and runs the emulator benchmarks on the real
# firmware: three workloads, idle skipping on and off.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEV40_SOURCE_DATE_EPOCH=1767225600 >/dev/null
cmake --build build-bench -j"$(nproc)" --target ev40bench ev40sim
build-bench/tests/ev40bench "$@"
# The 120 s ride as a user would run it: wall time and ratio in one run.
rm -f build-bench/ride120.eeprom
(cd build-bench && emulator/ev40sim firmware/bikecomp.bin --headless --until 120 --eeprom ride120.eeprom \
  --script ../tests/bench/ride120.txt --stats >/dev/null)
