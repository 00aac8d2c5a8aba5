#!/usr/bin/env bash
# Typing to UART0 from the terminal view (in tmux): Ctrl+T switches the keys
# to the firmware, whose echo comes back on UART0; Ctrl+T again gives them
# back to the keypad.
set -uo pipefail
sim=$(realpath "$1") build=$(realpath "$2")
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"
command -v tmux >/dev/null || { echo "tmux is missing (tools/deps.sh installs it)"; exit 1; }
sock=ev40ci-$$
t() { tmux -L "$sock" "$@"; }
trap 't kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
# until_in FILE TEXT: wait (at most 20 s of wall time) for the text.
until_in() {
  for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

t new-session -d -x 180 -y 72 "env -u DISPLAY -u WAYLAND_DISPLAY $sim $echo_elf --uart out.txt --until 120 --record rec.txt; echo \$? >rc.txt"
until_in out.txt "echo ready" && ok "terminal: the firmware runs" || bad "terminal: no start"
t send-keys C-t
sleep 0.3
t capture-pane -p >screen1.txt
has terminal-typing-status screen1.txt "[typing to UART0]"
t send-keys -l "hello 5?"
t send-keys Enter
until_in out.txt "hello 5" && ok "terminal: typed text echoed" || bad "terminal: $(od -c out.txt | tail -3)"
# Enter is a line feed (the echo may still be on its way: wait for it).
lf=no
for _ in $(seq 200); do
  [ "$(tail -c 1 out.txt | od -An -c | tr -d ' ')" = '\n' ] && { lf=yes; break; }
  sleep 0.1
done
[ $lf = yes ] && ok "terminal: Enter sent a line feed" || bad "terminal: $(tail -c 10 out.txt | od -c)"
t send-keys C-t
sleep 0.3
t capture-pane -p >screen2.txt
hasnt terminal-keypad-again screen2.txt "[typing to UART0]"
t send-keys 5
sleep 0.5
t send-keys q
for _ in $(seq 100); do [ -s rc.txt ] && break; sleep 0.1; done
[ "$(cat rc.txt 2>/dev/null)" = 0 ] && ok "terminal: quit, status 0" || bad "terminal: status $(cat rc.txt 2>/dev/null)"
# The keypad key after typing mode is not text: only what was typed went out.
[ "$(grep -c 'hello 5' out.txt)" = 1 ] && ! grep -q '^5' out.txt && ok "terminal: the keypad key stayed a key" ||
  bad "terminal: $(tail -3 out.txt)"
# The recording replays the typed text. How the keys are grouped into
# actions depends on when they arrived (Enter may join the text or follow
# it), so the actions' texts are joined before comparing.
typed=$(sed -n 's/^at [0-9.]* uart "\(.*\)"$/\1/p' rec.txt | tr -d '\n')
[ "$typed" = 'hello 5?\n' ] && ok "terminal: the recording holds the typed text" ||
  bad "terminal: recorded '$typed' in: $(cat rec.txt)"

finish "terminal typing"
