#!/usr/bin/env bash
# Our ARM interpreter against mGBA's core on many more random cases than the
# test suite runs: every decoder index of both instruction sets, N cases
# each (default 500 ARM, 1000 Thumb). Usage: tools/arm_lockstep.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-500}
cmake --build "$build" --target arm_lockstep_tests -j"${EV40_JOBS:-4}" >/dev/null
EV40_LOCKSTEP_ARM_CASES=$n EV40_LOCKSTEP_THUMB_CASES=$((n * 2)) \
  "$build/tests/arm_lockstep_tests" --gtest_filter='ArmLockstep.*'
