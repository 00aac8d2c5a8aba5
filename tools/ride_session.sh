# Sourced by tools/compare_sims.sh and tests/cli/idle_equivalence.sh: one
# scripted session of the bicycle computer (the setup walk with long presses,
# riding, speed changes, saves, a power cycle) and the outputs it leaves.
#
# ride_session SIM IMAGE DIR [OPTION...]
#   runs SIM on IMAGE headless for 53 s of emulated time with the session
#   (DIR/session.txt), the EEPROM file DIR/eeprom.bin, the UART output
#   DIR/uart.txt, the screenshots DIR/{setup,ride,slower,after-power-cycle,
#   setup-again,end}.png and the statistics DIR/stats.txt, the OPTIONs
#   added; DIR/cycles.txt gets the CPU cycles at the end.
ride_session_shots="setup.png ride.png slower.png after-power-cycle.png setup-again.png end.png"

ride_session() {
  local sim=$1 image=$2 dir=$3
  shift 3
  mkdir -p "$dir"
  sed "s#S/#$dir/#" >"$dir/session.txt" <<'SCRIPT'
at 1.0 key 5            # units -> wheel page
at 1.6 key 4            # edit the wheel size
at 2.2 key 1
at 2.8 key 5
at 3.4 key 1 for 0.4
at 4.2 key 4            # back to browsing
at 4.8 key 5            # contrast page
at 5.4 key 5            # clock page
at 6.0 screenshot S/setup.png
at 6.6 key 5            # normal mode
at 8 button right for 0.1
at 12 button right for 2.5
at 20 screenshot S/ride.png
at 22 key 1
at 24 key 5
at 26 key 0 for 3.6     # zero trip and totals
at 33 button left for 1.2
at 38 screenshot S/slower.png
at 41 power-cycle
at 45 screenshot S/after-power-cycle.png
at 46 key 4 for 4       # long SET: setup
at 52 screenshot S/setup-again.png
SCRIPT
  "$sim" "$image" --headless --until 53 --script "$dir/session.txt" --eeprom "$dir/eeprom.bin" \
    --uart "$dir/uart.txt" --screenshot "$dir/end.png" --stats "$@" 2>"$dir/stats.txt"
  # The clock at the end, in CPU cycles.
  grep -o '[0-9]* cycles' "$dir/stats.txt" | head -n1 >"$dir/cycles.txt"
}
