#!/usr/bin/env bash
# Static analysis of the firmware and the emulator with cppcheck.
# Suppressions (tools/cppcheck-suppressions.txt) are each justified there.
set -euo pipefail
cd "$(dirname "$0")/.."
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
  --suppressions-list=tools/cppcheck-suppressions.txt --std=c++20 --language=c++ \
  -I emulator -I firmware/BSP/include -I firmware/proyecto \
  emulator firmware/BSP/src firmware/proyecto tests/harness
echo "cppcheck: clean"
# The code follows .clang-format.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "clang-format: clean"
