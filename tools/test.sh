#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test
# (a fixed run of every fuzz target among them), then the static checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
jobs=${EV40_JOBS:-$(nproc)}
# Ninja for a new build tree (a tree made by another generator keeps it).
gen=()
[ -f build-test/CMakeCache.txt ] || gen=(-G Ninja)
# Every fuzz target runs in ctest on its seeds and EV40_FUZZ_RUNS inputs made
# from them from a fixed seed: a parser or loader that now crashes or hangs
# on what it took before shows there, the same way on every run (long,
# coverage-guided fuzzing is tools/fuzz.sh SECONDS, by hand). A fixed build
# time makes the test image reproducible (the clock page and the banner are
# checked against it).
cmake -S . -B build-test "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DEV40_SANITIZE=ON -DEV40_WERROR=ON \
  -DEV40_SOURCE_DATE_EPOCH=1767225600 -DEV40_FUZZ_RUNS="${EV40_FUZZ_RUNS:-5000}" >/dev/null
start=$(date +%s)
cmake --build build-test -j"$jobs"
echo "build wall time: $(( $(date +%s) - start )) s"
start=$(date +%s)
export EV40_PYTEST_WORKERS="$jobs"
# $jobs tests at a time; the two terminal tests (label "realtime"), which
# mostly wait for the board's clock in real time, run beside them and take
# none of those places.
failed=0
# The test lists of the test programs just built are read once first: two
# ctest runs at once would each rewrite them while the other reads them.
(cd build-test && ctest -N >/dev/null)
(cd build-test && ctest -L realtime --output-on-failure --timeout 600 >realtime-tests.log 2>&1) &
realtime=$!
(cd build-test && ctest -j"$jobs" -LE realtime --output-on-failure --timeout 600) || failed=1
wait "$realtime" || failed=1
cat build-test/realtime-tests.log
[ "$failed" = 0 ] || exit 1
echo "ctest wall time: $(( $(date +%s) - start )) s"
start=$(date +%s)
bash tools/lint.sh build-test
echo "lint wall time: $(( $(date +%s) - start )) s"
