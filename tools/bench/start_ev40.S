@ Entry for the S3CEV40 (loaded into SDRAM and started at _start).
  .syntax unified
  .arm
  .section .text.start, "ax"
  .global _start
_start:
  msr cpsr_c, #0xd3            @ supervisor, IRQ and FIQ off
  ldr sp, =__stack_top
  ldr r0, =__bss_start
  ldr r1, =__bss_end
  mov r2, #0
1: cmp r0, r1
  strlo r2, [r0], #4
  blo 1b
  ldr r0, =bench_main
  mov lr, pc
  bx r0
2: b 2b
