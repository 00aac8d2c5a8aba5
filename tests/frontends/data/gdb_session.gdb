# A debugging session against the emulator's GDB stub, run by gdb_test in
# batch mode after "target remote". Lines starting "@" are what the test
# checks.
set pagination off
set confirm off
set remotetimeout 20

break tick
continue
printf "@tick_count=%u\n", tick_count
printf "@pc=%#x tick=%#x\n", $pc, &tick

# Read a variable, write it, read it back, put the old value back.
set $saved = wheelTick_count
set var wheelTick_count = 42
printf "@written=%u\n", wheelTick_count
set var wheelTick_count = $saved

# One instruction.
set $before = $pc
stepi
printf "@step %#x %#x\n", $before, $pc
printf "@cpsr=%#x\n", $cpsr

# A watchpoint on the pulse counter: the foreground loop or the tick
# handler changes it.
delete
watch wheelTick_count
continue
printf "@watch_pc=%#x wheelTick_count=%u\n", $pc, wheelTick_count

delete
detach
printf "@detached\n"
