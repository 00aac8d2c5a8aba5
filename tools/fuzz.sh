#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 60), from the seed
# corpus in tests/fuzz/corpus. Stops at the first crash, leak or timeout and
# names the reproducer (run it again with: build-fuzz/fuzz_TARGET FILE).
# Usage: tools/fuzz.sh [SECONDS] [TARGET...]
# The corpus grown by a run stays in build-fuzz/corpus/TARGET for the next.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
case $secs in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;; esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image script gdb_packet eeprom_file)
jobs=${EV40_JOBS:-$(nproc)}
bash tools/deps.sh test
cmake -S tests/fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null
mkdir -p build-fuzz/crashes build-fuzz/tmp
export TMPDIR=$PWD/build-fuzz/tmp
total=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  log=build-fuzz/$t.log
  # -timeout: one input taking longer than this is a hang; -rss_limit_mb:
  # the whole process above this is a runaway allocation.
  if ! build-fuzz/fuzz_"$t" "$work" tests/fuzz/corpus/"$t" -max_total_time="$secs" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/crashes/"$t"- >"$log" 2>&1; then
    echo "fuzz $t: FAILED, see $log" >&2
    grep -E "ERROR|SUMMARY|Test unit written to" "$log" | head -5 >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $t: ${runs:-?} executions in ${secs} s, no crash"
  total=$((total + ${runs:-0}))
done
echo "fuzz: ${#targets[@]} targets, $total executions, no crash"
