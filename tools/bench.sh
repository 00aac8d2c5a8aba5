#!/usr/bin/env bash
# Builds an optimised tree and runs the emulator benchmarks:
#  1. a compute benchmark (tools/bench/compute.c, built for this board in ARM
#     and Thumb state) on ev40sim, and on QEMU (TCG and -icount shift=0, a
#     generic ARM machine build of the same source) when qemu-system-arm is
#     installed: host time per iteration and the ratio;
#  2. the real firmware's three workloads, idle skipping on and off, on
#     each core ev40sim has (mgba, interp, jit), with the ratios;
#  3. the 120 s ride as a user runs it;
#  4. start-up: `ev40sim IMAGE --headless --until 0`, wall time, peak RSS and
#     the shared objects loaded, on each core, and in the window.
# Every timed run is pinned to one core (taskset). Options are passed to
# ev40bench; EV40_BENCH_CPU picks the core (default: the last one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEV40_SOURCE_DATE_EPOCH=1767225600 >/dev/null
cmake --build build-bench -j"${EV40_JOBS:-$(nproc)}" --target ev40bench ev40sim
core=${EV40_BENCH_CPU:-$(($(nproc) - 1))}
pin=(taskset -c "$core")
sim=build-bench/emulator/ev40sim
out=build-bench/compute
mkdir -p "$out"

# ---- 1. compute ----
# Two iteration counts; the difference of the run times is the time of the
# extra iterations, free of start-up and of the end of the run.
n1=100
n2=1100
build_compute() {  # port state iterations name
  bash tools/bench/build_compute.sh "$1" "$2" "$3" "$out/$4.elf"
}
# Best of three wall times of a command whose output must say "ok".
best_time() {
  local best="" t
  for _ in 1 2 3; do
    /usr/bin/time -f %e -o "$out/time" "${pin[@]}" "$@" >"$out/run.txt" 2>"$out/err.txt" || true
    grep -q ' ok$' "$out/run.txt" || { echo "bench.sh: self-check failed: $* ($(head -c 200 "$out/run.txt" "$out/err.txt"))" >&2; exit 1; }
    t=$(tail -1 "$out/time")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
# The cores this build has: those a run of no length starts with (mGBA's is
# a module, the translator is built on x86-64 hosts only). The fastest last:
# the ratios are to it.
cpus=()
for c in mgba interp jit; do
  "$sim" build-bench/firmware/bikecomp.bin --headless --until 0 --cpu $c >/dev/null 2>&1 && cpus+=("$c")
done
have_qemu=0
command -v qemu-system-arm >/dev/null && have_qemu=1
declare -A per_iter
printf '\ncompute benchmark: host ms per iteration (%d - %d iterations, best of 3, core %s)\n' "$n2" "$n1" "$core"
printf '%-6s %-22s %12s\n' state emulator "ms/iter"
for state in arm thumb; do
  for n in $n1 $n2; do
    build_compute ev40 $state $n ev40-$state-$n
    [ $have_qemu = 1 ] && build_compute qemu $state $n qemu-$state-$n
  done
  runs=()
  for c in "${cpus[@]}"; do runs+=("ev40sim --cpu $c"); done
  if [ $have_qemu = 1 ]; then runs+=("qemu tcg" "qemu icount shift=0"); fi
  for r in "${runs[@]}"; do
    t=()
    for n in $n1 $n2; do
      case $r in
        ev40sim*)
          cpuopt=()
          [ ${#cpus[@]} -gt 1 ] && cpuopt=(--cpu "${r##* }")
          t+=("$(best_time "$sim" "$out/ev40-$state-$n.elf" --boot ram --headless --until 1000 "${cpuopt[@]}")")
          ;;
        qemu*)
          icount=()
          [ "$r" = "qemu icount shift=0" ] && icount=(-icount shift=0)
          t+=("$(QEMU_AUDIO_DRV=none best_time qemu-system-arm -M versatilepb -cpu ti925t "${icount[@]}" -nographic \
                 -monitor none -semihosting -kernel "$out/qemu-$state-$n.elf")")
          ;;
      esac
    done
    ms=$(awk "BEGIN{printf \"%.4f\", (${t[1]} - ${t[0]}) * 1000 / ($n2 - $n1)}")
    per_iter["$state/$r"]=$ms
    printf '%-6s %-22s %12s\n' $state "$r" "$ms"
  done
  if [ ${#cpus[@]} -gt 1 ]; then
    for c in "${cpus[@]}"; do
      [ "$c" = "${cpus[-1]}" ] && continue
      awk -v s=$state -v c="$c" -v j="${cpus[-1]}" -v a="${per_iter[$state/ev40sim --cpu $c]}" \
        -v b="${per_iter[$state/ev40sim --cpu ${cpus[-1]}]}" \
        'BEGIN{printf "%-6s ev40sim --cpu %s: %.2f x faster than --cpu %s\n", s, j, a/b, c}'
    done
  fi
  if [ $have_qemu = 1 ]; then
    for c in "${cpus[@]}"; do
      awk -v s=$state -v c="$c" -v a="${per_iter[$state/ev40sim --cpu $c]}" -v q="${per_iter[$state/qemu icount shift=0]}" \
        -v g="${per_iter[$state/qemu tcg]}" \
        'BEGIN{printf "%-6s ev40sim --cpu %s: %.2f x the time of qemu -icount shift=0, %.2f x qemu tcg\n", s, c, a/q, a/g}'
    done
  fi
done
[ $have_qemu = 1 ] || echo "(qemu-system-arm not installed: no QEMU comparison)"

# ---- 2. the firmware's workloads, on each core ----
declare -A emu_wall
for c in "${cpus[@]}"; do
  echo
  [ ${#cpus[@]} -gt 1 ] && echo "workloads, EV40_CPU=$c:"
  EV40_CPU=$c "${pin[@]}" build-bench/tests/ev40bench "$@" | tee "$out/workloads-$c.txt"
  while read -r name idle _ ratio _; do
    [ "$idle" = on ] && emu_wall[$c/$name]=$ratio
  done <"$out/workloads-$c.txt"
done
if [ ${#cpus[@]} -gt 1 ]; then
  echo
  echo "emulated seconds per wall second, idle skipping on:"
  printf '%-9s' workload
  for c in "${cpus[@]}"; do printf ' %10s' "$c"; done
  printf '   %s\n' "ratios to ${cpus[-1]}"
  for name in standing ride setup; do
    printf '%-9s' $name
    for c in "${cpus[@]}"; do printf ' %10s' "${emu_wall[$c/$name]:-?}"; done
    for c in "${cpus[@]}"; do
      [ "$c" = "${cpus[-1]}" ] && continue
      awk -v a="${emu_wall[$c/$name]:-0}" -v b="${emu_wall[${cpus[-1]}/$name]:-0}" -v c="$c" \
        'BEGIN{if (a > 0) printf "   %.2f x %s", b/a, c}'
    done
    echo
  done
fi

# ---- 3. the 120 s ride as a user would run it: wall time and ratio in one run ----
for c in "${cpus[@]}"; do
  echo
  cpuopt=()
  [ ${#cpus[@]} -gt 1 ] && { cpuopt=(--cpu "$c"); echo "ride, --cpu $c:"; }
  rm -f build-bench/ride120.eeprom
  (cd build-bench && "${pin[@]}" emulator/ev40sim firmware/bikecomp.bin --headless --until 120 --eeprom ride120.eeprom \
    --script ../tests/bench/ride120.txt --stats "${cpuopt[@]}" >/dev/null)
done

# ---- 4. start-up ----
# `ev40sim IMAGE --headless --until 0`: the best wall time of five (taken
# around /usr/bin/time, whose own %e counts hundredths), the peak RSS of that
# run, and the shared objects the dynamic loader brought in; with the default
# core, with mGBA's (which loads its module and libmgba's dependencies) and,
# where there is a display, in the window (which loads SDL2's) for no time.
startup() {  # label, ev40sim arguments...
  local label=$1 best="" rss="" t m t0 libs
  shift
  for _ in 1 2 3 4 5; do
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$out/time" "${pin[@]}" "$sim" build-bench/firmware/bikecomp.bin --until 0 "$@" >/dev/null 2>&1
    t=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", (b - a) * 1000}')
    m=$(tail -1 "$out/time")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t rss=$m; fi
  done
  libs=$(LD_DEBUG=files "$sim" build-bench/firmware/bikecomp.bin --until 0 "$@" 2>&1 >/dev/null | grep -c 'generating link map')
  echo "start-up, $label (--until 0 $*, best of 5): $best ms wall, $((rss / 1024)) MB peak RSS, $libs shared objects loaded"
}
echo
startup "default core" --headless
for c in "${cpus[@]}"; do
  startup "--cpu $c" --headless --cpu "$c"
done
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  startup "window" --speed max
fi
