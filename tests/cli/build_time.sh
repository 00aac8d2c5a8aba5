#!/usr/bin/env bash
# The firmware's build time, as the build chooses it: a number or "now"
# given to the build, else SOURCE_DATE_EPOCH, else the time of the last
# commit of the checkout (so the same checkout gives the same image), else
# the time of the build ("").
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/proj"
cat >"$tmp/proj/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(probe NONE)
include("$src/cmake/source_date_epoch.cmake")
ev40_source_date_epoch(epoch)
file(WRITE "\${CMAKE_BINARY_DIR}/epoch" "[\${epoch}]")
CMAKE
fails=0
n=0
probe() {  # want, env assignments and cmake arguments...
  local want=$1
  shift
  n=$((n + 1))
  local out
  if env -u SOURCE_DATE_EPOCH "$@" >"$tmp/log" 2>&1; then
    out=$(cat "$tmp/b$n/epoch")
  else
    out=error
  fi
  if [ "$out" = "$want" ]; then echo "ok   ${*: -1}: $out"; else echo "FAIL $*: $out, want $want"; cat "$tmp/log"; fails=$((fails + 1)); fi
}
cfg() { echo cmake -S "$tmp/proj" -B "$tmp/b$((n + 1))" "$@"; }

# Not a checkout: the time of each build.
# shellcheck disable=SC2046
probe "[]" $(cfg)
# A checkout whose last commit is at 2026-03-04 05:06:07 UTC.
git -C "$tmp/proj" init -q
git -C "$tmp/proj" add CMakeLists.txt
GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE="2026-03-04T05:06:07Z" \
  git -C "$tmp/proj" -c user.name=t -c user.email=t@t commit -q -m first
commit=$(date -u -d 2026-03-04T05:06:07Z +%s)
# shellcheck disable=SC2046
probe "[$commit]" $(cfg)
# shellcheck disable=SC2046
probe "[1234]" SOURCE_DATE_EPOCH=1234 $(cfg)
# shellcheck disable=SC2046
probe "[99]" SOURCE_DATE_EPOCH=1234 $(cfg -DEV40_SOURCE_DATE_EPOCH=99)
# shellcheck disable=SC2046
probe "[]" SOURCE_DATE_EPOCH=1234 $(cfg -DEV40_SOURCE_DATE_EPOCH=now)
# shellcheck disable=SC2046
probe "error" $(cfg -DEV40_SOURCE_DATE_EPOCH=yesterday)
# A new commit configures again and takes its time.
b=$tmp/b$((n + 1))
# shellcheck disable=SC2046
probe "[$commit]" $(cfg)
# (a commit that changes no file the build reads)
echo notes >"$tmp/proj/notes.txt"
git -C "$tmp/proj" add notes.txt
GIT_COMMITTER_DATE="2026-05-06T07:08:09Z" git -C "$tmp/proj" -c user.name=t -c user.email=t@t commit -q -m second
cmake --build "$b" >/dev/null
got=$(cat "$b/epoch")
want="[$(date -u -d 2026-05-06T07:08:09Z +%s)]"
if [ "$got" = "$want" ]; then echo "ok   after a new commit: $got"; else echo "FAIL after a new commit: $got, want $want"; fails=$((fails + 1)); fi
[ $fails -eq 0 ] || exit 1
echo "build time: ok"
