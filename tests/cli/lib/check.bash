# Shared by the process tests: run ev40sim, check its exit status and what
# it said. Source it after setting sim and build.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
bin=$build/firmware/bikecomp.bin
echo_elf=$build/tests/echo_fw/echo.elf
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pngtool() { python3 "$here/pngtool.py" "$@"; }

ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; fails=$((fails + 1)); }

# expect_run NAME STATUS COMMAND...: runs it (stdout to $tmp/out, stderr to
# $tmp/err) and checks the status.
expect_run() {
  local name=$1 want=$2
  shift 2
  "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [ "$rc" -ne "$want" ]; then
    bad "$name: exit $rc, wanted $want; stderr:"; sed 's/^/     /' "$tmp/err"; return 1
  fi
  ok "$name: exit $rc"
}
# has NAME FILE TEXT: the file holds the text (fixed string).
has() {
  if grep -qF -- "$3" "$2"; then ok "$1"; else bad "$1: no '$3' in $2:"; sed 's/^/     /' "$2" | head -20; fi
}
hasnt() {
  if grep -qF -- "$3" "$2"; then bad "$1: '$3' in $2"; else ok "$1"; fi
}
finish() {
  [ "$fails" -eq 0 ] && echo "$1: ok"
  exit "$fails"
}
