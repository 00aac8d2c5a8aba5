#!/usr/bin/env bash
# Long lockstep runs on the bicycle computer's workloads, the example
# project and the test programs: ev40sim --cpu check (our interpreter with
# mGBA's core replaying every instruction beside it), --cpu jit (the
# translator) and --cpu jit-check (the translator with our interpreter
# replaying every block); each run must end without a difference, and its UART output,
# screen, EEPROM file and cycle count must be those of a run on mGBA's core
# alone. Usage: tools/lockstep.sh [BUILD_DIR] (default build-lockstep, an
# optimised tree built here); EV40_LOCKSTEP_CPUS chooses the cores compared
# with mGBA's (default "check jit jit-check").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-lockstep}
if [ $# -eq 0 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEV40_SOURCE_DATE_EPOCH=1767225600 >/dev/null
  cmake --build "$build" -j"${EV40_JOBS:-$(nproc)}" --target ev40sim firmware test_targets example_hello >/dev/null
fi
sim=$build/emulator/ev40sim
out=$build/lockstep
mkdir -p "$out"
fail=0

# name, seconds, script text, image, extra options
read -r -a cpus <<<"${EV40_LOCKSTEP_CPUS:-check jit jit-check}"
check() {
  local name=$1 secs=$2 script=$3 image=$4
  shift 4
  printf '%s' "$script" >"$out/$name.txt"
  local start end cpu
  declare -A wall
  for cpu in mgba "${cpus[@]}"; do
    rm -f "$out/$name-$cpu.eeprom"
    start=$(date +%s.%N)
    if ! "$sim" "$image" --headless --until "$secs" --cpu $cpu --script "$out/$name.txt" --eeprom "$out/$name-$cpu.eeprom" \
      --uart "$out/$name-$cpu.uart" --screenshot "$out/$name-$cpu.png" --stats "$@" 2>"$out/$name-$cpu.err"; then
      echo "FAIL $name ($cpu): $(grep -v '^ev40sim: [0-9.]* s emulated\|^ev40sim: jit:' "$out/$name-$cpu.err" | head -2)"
      fail=1
      return
    fi
    end=$(date +%s.%N)
    wall[$cpu]=$(echo "$end - $start" | bc)
  done
  local cycles_ref
  cycles_ref=$(sed -n 's/.*; \([0-9]* cycles\),.*/\1/p' "$out/$name-mgba.err")
  for cpu in "${cpus[@]}"; do
    if cmp -s "$out/$name-mgba.uart" "$out/$name-$cpu.uart" && cmp -s "$out/$name-mgba.png" "$out/$name-$cpu.png" &&
      cmp -s "$out/$name-mgba.eeprom" "$out/$name-$cpu.eeprom" &&
      [ "$(sed -n 's/.*; \([0-9]* cycles\),.*/\1/p' "$out/$name-$cpu.err")" = "$cycles_ref" ]; then
      printf 'ok   %-13s %-9s %6s s emulated, no difference (%s; run %.1f s wall)\n' "$name" "$cpu" "$secs" \
        "$cycles_ref" "${wall[$cpu]}"
    else
      echo "FAIL $name ($cpu): outputs or cycles differ from mGBA's run"
      fail=1
    fi
  done
}

fw=$build/firmware/bikecomp.bin
check standing 60 $'at 0.5 button left for 1.5\nat 2.5 button left for 1.5\n' "$fw"
check ride 120 $'at 2 button right for 0.1\nat 10 button right for 2.5\nat 40 button left for 0.1\nat 70 key 1\nat 80 key 5\nat 100 button right for 1\n' "$fw"
check setup 60 $'at 1 key 4 for 0.3\nat 2 key 1\nat 3 key 1\nat 4 key 4\nat 5 key 5\nat 6 key 4\nat 7 key 1 for 4\nat 12 key 0 for 4\nat 17 key 4\nat 18 key 5\nat 19 key 5\nat 20 key 4\nat 21 key 1\nat 22 key 1\nat 23 key 4\nat 24 key 5\nat 25 key 4 for 5\nat 31 key 5 for 2\nat 34 key 5\n' "$fw"
check ride-noidle 10 $'at 2 button right for 0.1\nat 10 button right for 2.5\n' "$fw" --no-idle-skip
check example 5 '' "$build/examples/hello/hello.elf"
for t in isa_arm fiq fetch_timing; do
  check "$t" 0.5 '' "$build/targets/$t.elf"
done
check picolibc_ram 0.5 '' "$build/targets/picolibc_ram.elf" --boot ram
# A long mixed workload in each instruction set: the compute benchmark
# (lists, matrices, a state machine, CRCs; it checks its own result).
for state in arm thumb; do
  bash tools/bench/build_compute.sh ev40 $state 60 "$out/compute-$state.elf"
  check compute-$state 1000 '' "$out/compute-$state.elf" --boot ram --expect-uart ok
done
exit $fail
