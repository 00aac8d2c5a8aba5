# Reverse execution from the debugger, run by gdb_reverse_test in batch mode
# after "target remote". Lines starting "@" are what the test checks.
set pagination off
set confirm off
set remotetimeout 60

break tick
continue
printf "@hit1 %#x %u\n", $pc, tick_count
continue
printf "@hit2 %#x %u\n", $pc, tick_count
continue
printf "@hit3 %#x %u\n", $pc, tick_count
reverse-continue
printf "@back %#x %u\n", $pc, tick_count
delete

# A few instructions into the handler, one back and one forward again.
stepi 7
printf "@before %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x\n", $pc, $r0, $r1, $r2, $r3, $r4, $r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $sp, $lr, $cpsr
reverse-stepi
printf "@rstep %#x\n", $pc
stepi
printf "@after %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x\n", $pc, $r0, $r1, $r2, $r3, $r4, $r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $sp, $lr, $cpsr

# Who last wrote the wheel's pulse count?
monitor time
watch wheelTick_count
reverse-continue
printf "@wrote %#x %u\n", $pc, wheelTick_count
x/i $pc
monitor time
delete
stepi
printf "@written %#x %u\n", $pc, wheelTick_count
reverse-stepi
reverse-stepi
printf "@twoback %#x\n", $pc
monitor history
detach
printf "@detached\n"
