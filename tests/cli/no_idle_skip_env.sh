#!/usr/bin/env bash
# EV40_NO_IDLE_SKIP=1 switches idle skipping off for ev40sim, as --no-idle-skip
# does: --stats reports no cycle skipped and none run in closed form. Without
# it (or with 0) loops are skipped as usual, so the check is not vacuous.
set -euo pipefail
sim=$1 build=$2
skipped() {
  env "$@" "$sim" "$build/firmware/bikecomp.bin" --headless --until 2 --stats 2>&1 >/dev/null |
    grep -o '[0-9]* of them skipped' | grep -o '^[0-9]*'
}
computed() {
  env "$@" "$sim" "$build/firmware/bikecomp.bin" --headless --until 2 --stats 2>&1 >/dev/null |
    grep -o '[0-9]* in counting loops' | grep -o '^[0-9]*'
}
off=$(skipped EV40_NO_IDLE_SKIP=1)
[ "$off" = 0 ] || { echo "EV40_NO_IDLE_SKIP=1: $off cycles skipped, expected 0"; exit 1; }
off=$(computed EV40_NO_IDLE_SKIP=1)
[ "$off" = 0 ] || { echo "EV40_NO_IDLE_SKIP=1: $off cycles in closed form, expected 0"; exit 1; }
on=$(computed)
[ -n "$on" ] && [ "$on" -gt 0 ] || { echo "unset: no counting loop run in closed form"; exit 1; }
for setting in "EV40_NO_IDLE_SKIP=0" "EV40_NO_IDLE_SKIP=" "-u EV40_NO_IDLE_SKIP"; do
  # shellcheck disable=SC2086  # the setting is two words for env -u
  on=$(skipped $setting)
  [ -n "$on" ] && [ "$on" -gt 0 ] || { echo "$setting: no cycle skipped, expected idle skipping"; exit 1; }
done
echo "EV40_NO_IDLE_SKIP=1: 0 cycles skipped; unset, empty or 0: $on skipped"
