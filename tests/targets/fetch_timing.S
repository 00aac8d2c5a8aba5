/* Instruction fetch timing: 4000 NOPs in ARM and in Thumb state, run from
 * ROM (16-bit bank 0) and from SDRAM (16-bit bank 6). The host measures the
 * cycles of each call (the BX there and back included). */
#include "boot.inc"

        .equ    SDRAM_ARM,   0x0C100000
        .equ    SDRAM_THUMB, 0x0C110000

        .text
        .global test_main, copied, call_0, call_1, call_2, call_3, ret_0, ret_1, ret_2, ret_3
test_main:
        stmfd   sp!, {r4, lr}
        ldr     r0, =arm_nops           /* copies into SDRAM */
        ldr     r1, =SDRAM_ARM
        ldr     r2, =arm_nops_end + 4
        bl      copy
        ldr     r0, =thumb_nops
        bic     r0, r0, #1
        ldr     r1, =SDRAM_THUMB
        ldr     r2, =thumb_nops_end + 4
        bl      copy
copied:
        .irp    n, 0, 1, 2, 3
        ldr     r4, =entry_\n
        ldr     r4, [r4]
        adr     lr, ret_\n
call_\n:
        bx      r4
ret_\n:
        .endr
        ldmfd   sp!, {r4, pc}

        .align  2
entry_0: .word   arm_nops
entry_1: .word   thumb_nops
entry_2: .word   SDRAM_ARM
entry_3: .word   SDRAM_THUMB + 1

copy:   ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r0, r2
        blo     copy
        bx      lr
        .ltorg

        .align  4
arm_nops:
        .rept   4000
        mov     r0, r0
        .endr
arm_nops_end:
        bx      lr

        .thumb
        .align  4
        .thumb_func
thumb_nops:
        .rept   4000
        mov     r8, r8
        .endr
thumb_nops_end:
        bx      lr
        .align  2
        .arm
