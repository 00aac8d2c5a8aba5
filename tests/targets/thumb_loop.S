/* A Thumb function whose loop starts at the halfword after a word address:
 * count_up sits on a word address and its loop (`again`) at count_up + 2,
 * so a breakpoint on count_up must patch that halfword alone. The loop runs
 * 10 times; the result is stored at `result`. */
#include "boot.inc"

        .text
        .global test_main
test_main:
        stmfd   sp!, {r4, lr}
        ldr     r4, =count_up + 1
        mov     lr, pc
        bx      r4
        ldr     r1, =result
        str     r0, [r1]
        ldmfd   sp!, {r4, pc}
        .ltorg

        .thumb
        .align  2
        .global count_up
        .thumb_func
count_up:
        movs    r0, #0
        .global again
again:
        adds    r0, r0, #1
        cmp     r0, #10
        bne     again
        bx      lr

        .bss
        .align  2
        .global result
result: .word   0
