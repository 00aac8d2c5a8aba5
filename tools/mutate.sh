#!/usr/bin/env bash
# Mutation testing: does a test fail when a plausible fault is put into the
# code? Each file in the mutation folder (default tools/mutations) is one
# fault, as a patch against the repository root, with two header lines
# before the diff:
#
#   Fault: keypad_open unmasks INTMSK before clearing a stale request
#   Tests: KeypadFw\.|Scenario\.StartUpOrder       (a ctest -R pattern)
#
# The script exports a revision of the repository (default HEAD) to a
# scratch directory, builds it once, then for each mutation: applies the
# patch, rebuilds, runs the tests matching its pattern, reverts the patch.
# It prints one line per mutation, "caught" when at least one of those tests
# failed, "MISSED" when they all passed (NO-APPLY, NO-BUILD, NO-TESTS, NO-RUN
# when it could not be tried), and a summary. A developer tool, run
# by hand; not part of the test command.
#
#   bash tools/mutate.sh [--rev REV] [--dir MUTATIONS] [--only GLOB] [--work DIR] [--keep]
#
# Exit status: 0 every mutation caught, 1 at least one missed or broken,
# 2 bad usage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=HEAD
dir=$root/tools/mutations
only='*'
work=
keep=0
jobs=${EV40_JOBS:-$(nproc)}
usage() { echo "usage: $0 [--rev REV] [--dir MUTATIONS] [--only GLOB] [--work DIR] [--keep]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --rev) rev=${2:?}; shift 2 ;;
    --dir) dir=$(cd "${2:?}" && pwd); shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
mapfile -t patches < <(find "$dir" -maxdepth 1 -name "$only.patch" | sort)
[ ${#patches[@]} -gt 0 ] || { echo "no mutations matching $only in $dir" >&2; exit 2; }

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/ev40-mutate.XXXXXX)
  [ $keep = 1 ] || trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
src=$work/src build=$work/build
log=$work/log
if [ ! -d "$src" ]; then
  mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
  mkdir -p "$log"
  git -C "$root" rev-parse --short "$rev" >"$log/rev.txt"
fi
mkdir -p "$log"
echo "mutating $(cat "$log/rev.txt" 2>/dev/null || echo 'an earlier export') in $work"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEV40_SOURCE_DATE_EPOCH=1767225600 >"$log/configure.txt" 2>&1 ||
  { echo "configure failed: $log/configure.txt" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$log/build.txt" 2>&1 || { echo "build failed: $log/build.txt" >&2; exit 1; }

caught=0 missed=0 broken=0
printf '%-34s %-8s %s\n' MUTATION RESULT FAULT
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  fault=$(sed -n 's/^Fault: *//p' "$p" | head -n1)
  tests=$(sed -n 's/^Tests: *//p' "$p" | head -n1)
  result=
  if [ -z "$tests" ]; then
    result=NO-TESTS
  elif ! patch -s -p1 -d "$src" --dry-run <"$p" >"$log/$name.patch.txt" 2>&1; then
    result=NO-APPLY
  else
    patch -s -p1 -d "$src" <"$p" >/dev/null
    if ! cmake --build "$build" -j"$jobs" >"$log/$name.build.txt" 2>&1; then
      result=NO-BUILD
    elif (cd "$build" && ctest -j"$jobs" -R "$tests" --timeout 300) >"$log/$name.test.txt" 2>&1; then
      if grep -q "No tests were found" "$log/$name.test.txt"; then result=NO-TESTS; else result=MISSED; fi
    elif grep -Eq "[1-9][0-9]* tests? failed out of" "$log/$name.test.txt"; then
      result=caught
    else
      result=NO-RUN  # ctest itself failed: no test was seen failing
    fi
    patch -s -R -p1 -d "$src" <"$p" >/dev/null
  fi
  case $result in
    caught) caught=$((caught + 1)) ;;
    MISSED) missed=$((missed + 1)) ;;
    *) broken=$((broken + 1)) ;;
  esac
  printf '%-34s %-8s %s\n' "$name" "$result" "$fault"
  if [ $result = caught ]; then
    failed=$(grep -o '[0-9]* - [A-Za-z0-9_.]* ([A-Za-z]*)' "$log/$name.test.txt" | sed 's/^[0-9]* - //; s/ (.*//' | head -n3 | paste -sd, - || true)
    printf '%-34s %-8s   failed: %s\n' "" "" "$failed"
  fi
done
# Leave the tree as exported and rebuilt, ready for another run with --work.
cmake --build "$build" -j"$jobs" >/dev/null 2>&1 || true
echo "$((caught + missed + broken)) mutations: $caught caught, $missed missed, $broken not run (see $log)"
[ $missed = 0 ] && [ $broken = 0 ]
