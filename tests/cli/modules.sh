#!/usr/bin/env bash
# mGBA's core, the disassembler and the window are modules, loaded only by a
# run that asks for them: a headless run on the default core loads none of
# them, nor libmgba, capstone or SDL2 (the dynamic loader's own account of
# the files it opened); --cpu mgba and check load mGBA's, --trace the
# disassembler. A program without its modules, or beside a module
# of another build or a file that is no module, says so in one line and
# exits with status 2 when asked for that core, and runs as usual otherwise.
set -uo pipefail
sim=$1 build=$2
# What loads is the default core's business: a suite run on another core
# (EV40_CPU) must not choose it here.
unset EV40_CPU
. "$(dirname "$0")/lib/check.bash"

# loaded NAME DISPLAY ARGS...: runs ev40sim with LD_DEBUG=files, DISPLAY as
# given (none when empty) and no other display named; the names of the
# shared objects it loaded, one a line, in $tmp/loaded.
loaded() {
  local name=$1 display=$2
  shift 2
  local envs=(-u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER)
  [ -n "$display" ] && envs+=(DISPLAY="$display")
  if ! env "${envs[@]}" LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" "$sim" "$bin" --until 0.3 \
    --uart "$tmp/uart-$name.txt" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null; then
    bad "$name: exit $?"; sed 's/^/     /' "$tmp/err"; return 1
  fi
  cat "$tmp"/ld.* | sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  generating link map.*/\1/p' | xargs -rn1 basename >"$tmp/loaded"
  rm -f "$tmp"/ld.*
}
# What loads: name, DISPLAY, ev40sim options, files that must load (for the
# run without a display: what it says), files that must not. The headless
# runs have a display named (one that is not there), which they never open.
never="libmgba ev40sim-mgba.so libcapstone ev40sim-disasm.so libSDL2 ev40sim-window.so"
cases=(
  "default|:99|--headless|libelf.so.1|$never"
  "interp|:99|--headless --cpu interp|libelf.so.1|$never"
  "mgba|:99|--headless --cpu mgba|ev40sim-mgba.so libmgba|libSDL2 ev40sim-window.so"
  "check|:99|--headless --cpu check|ev40sim-mgba.so libmgba|libSDL2 ev40sim-window.so"
  "trace|:99|--headless --trace $tmp/trace.txt --trace-until 0.001|ev40sim-disasm.so libcapstone|libmgba libSDL2"
  "no display||--speed max|no display (DISPLAY is not set)|$never"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name display opts must mustnt <<<"$c"
  # shellcheck disable=SC2086  # the options are words
  loaded "$name" "$display" $opts || continue
  if [ "$name" = "no display" ]; then
    has "$name: falls back to headless" "$tmp/err" "$must"
  else
    for f in $must; do
      if grep -q "^$f" "$tmp/loaded"; then ok "$name: loads $f"; else bad "$name: does not load $f"; fi
    done
  fi
  for f in $mustnt; do
    if grep -q "^$f" "$tmp/loaded"; then bad "$name: loads $f"; else ok "$name: does not load $f"; fi
  done
done
# Every core ran the firmware alike (its banner on UART0).
for name in interp mgba check trace "no display"; do
  if cmp -s "$tmp/uart-default.txt" "$tmp/uart-$name.txt" && [ -s "$tmp/uart-default.txt" ]; then
    ok "$name: the same UART output as the default core"
  else
    bad "$name: UART output differs from the default core's"
  fi
done

# The program alone in a directory: no module beside it or installed.
mkdir -p "$tmp/alone"
cp "$sim" "$tmp/alone/ev40sim"
alone=$tmp/alone/ev40sim
expect_run "alone, default core" 0 "$alone" "$bin" --headless --until 0.1
for core in mgba check; do
  if expect_run "alone, --cpu $core" 2 "$alone" "$bin" --headless --until 0.1 --cpu $core; then
    has "alone, --cpu $core: the reason" "$tmp/err" "--cpu $core: mGBA's core: not installed (no $tmp/alone/ev40sim-mgba.so"
    [ "$(wc -l <"$tmp/err")" -eq 1 ] && ok "alone, --cpu $core: one line" || bad "alone, --cpu $core: $(wc -l <"$tmp/err") lines"
  fi
done
if expect_run "alone, --trace" 4 "$alone" "$bin" --headless --until 0.1 --trace "$tmp/alone-trace.txt"; then
  has "alone, --trace: the reason" "$tmp/err" "the trace's disassembler: not installed (no $tmp/alone/ev40sim-disasm.so"
fi
# Beside it, a file in the module's place that is not the module of this build.
cat >"$tmp/other.c" <<'C'
const char* ev40_module_build(void) { return "0.0.0 000000000000"; }
const void* ev40_mgba_backend(void) { return 0; }
C
cat >"$tmp/none.c" <<'C'
int unrelated(void) { return 1; }
C
cc -shared -fPIC -o "$tmp/other.so" "$tmp/other.c" && cc -shared -fPIC -o "$tmp/none.so" "$tmp/none.c" ||
  bad "cannot build the stand-in modules"
printf 'not an ELF file\n' >"$tmp/text.so"
impostors=(
  "other.so|belongs to another build (ev40sim 0.0.0 000000000000; this is "
  "none.so|ev40sim-mgba.so is not an ev40sim module"
  "text.so|cannot load $tmp/alone/ev40sim-mgba.so: "
)
for c in "${impostors[@]}"; do
  IFS='|' read -r file reason <<<"$c"
  cp "$tmp/$file" "$tmp/alone/ev40sim-mgba.so"
  if expect_run "module $file, --cpu mgba" 2 "$alone" "$bin" --headless --until 0.1 --cpu mgba; then
    has "module $file: the reason" "$tmp/err" "$reason"
    [ "$(wc -l <"$tmp/err")" -eq 1 ] && ok "module $file: one line" || bad "module $file: $(wc -l <"$tmp/err") lines"
  fi
  expect_run "module $file, default core" 0 "$alone" "$bin" --headless --until 0.1
done
finish modules
