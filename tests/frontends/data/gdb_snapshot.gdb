# Whole-board snapshots from the debugger, run by gdb_snapshot_test in batch
# mode after "target remote". Lines starting "@" are what the test checks.
set pagination off
set confirm off
set remotetimeout 20

break tick
continue
monitor snapshot save first-tick
printf "@saved %#x %u\n", $pc, tick_count
continue
printf "@later %#x %u\n", $pc, tick_count
monitor snapshot restore first-tick
flushregs
printf "@restored %#x %u\n", $pc, tick_count
continue
printf "@again %#x %u\n", $pc, tick_count
monitor snapshot list
monitor snapshot restore nothing-of-that-name
delete
detach
printf "@detached\n"
