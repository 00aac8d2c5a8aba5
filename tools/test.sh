#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test,
# a short run of every fuzz target, then the static checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
jobs=${EV40_JOBS:-$(nproc)}
# A fixed build time makes the test image reproducible (the clock page and
# the banner are checked against it).
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DEV40_SANITIZE=ON -DEV40_WERROR=ON -DEV40_SOURCE_DATE_EPOCH=1767225600 >/dev/null
cmake --build build-test -j"$jobs"
start=$(date +%s)
export EV40_PYTEST_WORKERS="$jobs"
(cd build-test && ctest -j"$jobs" --output-on-failure --timeout 600)
echo "ctest wall time: $(( $(date +%s) - start )) s"
# A short, fixed run of every fuzz target from its seed corpus: a parser or
# loader that now crashes or hangs on what it took before shows here, the
# same way on every run (long fuzzing is tools/fuzz.sh SECONDS, by hand).
EV40_JOBS=$jobs EV40_FUZZ_JOBS=$jobs EV40_FUZZ_RUNS=${EV40_FUZZ_RUNS:-5000} bash tools/fuzz.sh
bash tools/lint.sh build-test
