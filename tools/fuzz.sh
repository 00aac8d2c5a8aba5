#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 60), from the seed
# corpus in tests/fuzz/corpus. Stops at the first crash, leak, hang or
# runaway allocation and names the reproducer (run it again with
# BUILD/fuzz_TARGET FILE).
# Usage: tools/fuzz.sh [SECONDS] [TARGET...]
#   EV40_FUZZ_DIR   build directory (default build-fuzz); the corpus a run
#                   grows stays in DIR/corpus/TARGET for the next one
#   EV40_FUZZ_JOBS  targets run at the same time (default 1)
#   EV40_FUZZ_RUNS  instead of SECONDS: that many inputs per target from a
#                   fixed seed and the seed corpus alone, so two runs try the
#                   same inputs (a finding there is reproducible, never
#                   luck; the test run does the same without libFuzzer, its
#                   fuzz.TARGET tests); the snapshot target, whose
#                   every input restores a whole board (10 MB of memories),
#                   takes a tenth of them
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
case $secs in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;; esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image script gdb_packet eeprom_file reference_png snapshot)
dir=${EV40_FUZZ_DIR:-build-fuzz}
par=${EV40_FUZZ_JOBS:-1}
bash tools/deps.sh test
cmake -S tests/fuzz -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"${EV40_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null
mkdir -p "$dir/crashes" "$dir/tmp"
export TMPDIR=$PWD/$dir/tmp

runs=${EV40_FUZZ_RUNS:-}
case $runs in *[!0-9]*) echo "fuzz.sh: EV40_FUZZ_RUNS must be a whole number, not '$runs'" >&2; exit 2 ;; esac

run_one() {  # target -> 0 clean, 1 a finding (reported)
  local t=$1 work=$dir/corpus/$1 log=$dir/$1.log budget=(-max_total_time="$secs")
  if [ -n "$runs" ]; then
    work=$dir/smoke/$1
    rm -rf "$work"
    local n=$runs
    [ "$t" = snapshot ] && n=$(((runs + 9) / 10))
    budget=(-runs="$n" -seed=1)
  fi
  mkdir -p "$work"
  # -timeout: an input taking longer is a hang; -rss_limit_mb: the process
  # growing past it is a runaway allocation.
  if ! "$dir/fuzz_$t" "$work" "tests/fuzz/corpus/$t" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/crashes/$t-" >"$log" 2>&1; then
    echo "fuzz $t: FAILED (log $log)" >&2
    grep -E "^==[0-9]+==ERROR|SUMMARY|Test unit written to|ALARM|out-of-memory" "$log" | head -5 >&2
    return 1
  fi
  local done_runs
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ -n "$runs" ]; then
    echo "fuzz $t: ${done_runs:-?} executions from seed 1, no crash"
  else
    echo "fuzz $t: ${done_runs:-?} executions in $secs s, no crash"
  fi
}

failed=0 pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$par" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    [ $failed -eq 0 ] || break
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ $failed -eq 0 ] || exit 1
if [ -n "$runs" ]; then
  echo "fuzz: ${#targets[@]} targets, $runs inputs each from seed 1, no crash"
else
  echo "fuzz: ${#targets[@]} targets, $secs s each, no crash"
fi
