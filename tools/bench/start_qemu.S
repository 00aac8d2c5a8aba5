@ Entry for QEMU's versatilepb (loaded at its link address).
  .syntax unified
  .arm
  .section .text.start, "ax"
  .global _start
_start:
  msr cpsr_c, #0xd3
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
  .global semihosting_exit
  .type semihosting_exit, %function
semihosting_exit:
  cmp r0, #0
  ldreq r1, =0x20026           @ application exit
  ldrne r1, =0x20024           @ run-time error
  mov r0, #0x18
  svc 0x123456
  b .
