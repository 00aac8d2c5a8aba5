/* Self-checking instruction-set program: runs each instruction form over a
 * table of inputs and stores what it produced (results and flags) in SDRAM,
 * where the host test compares them with what the architecture defines.
 * The order of the cases is the contract with the host test (isa_test.cpp). */
#define SWI_HANDLER swi_handler
#define UNDEF_HANDLER undef_handler
#include "boot.inc"

        .text
        .global test_main
test_main:
        stmfd   sp!, {r4-r12, lr}
        bl      dp_section
        bl      mul_section
        bl      mem_section
        bl      ldm_section
        bl      bank_section
        bl      exc_section
        bl      thumb_section
        ldmfd   sp!, {r4-r12, pc}

/* ---- data processing: every opcode, S or not, every operand form ------ */
        .macro  DPLOOP insn
        mov     r10, r8
        mov     r9, #DP_N
1:      ldmia   r10!, {r1-r4}
        mov     r5, r12
        msr     cpsr_f, r4
        \insn
        mrs     r6, cpsr
        stmia   r11!, {r5, r6}
        subs    r9, r9, #1
        bne     1b
        .endm

        .equ    DP_N, 12
        .macro  OPERANDS_FOR m, head
        .irp    o2, "r2", "r2, lsl #1", "r2, lsl #31", "r2, lsr #1", "r2, lsr #32", "r2, asr #1", "r2, asr #32", "r2, ror #1", "r2, ror #31", "r2, rrx", "r2, lsl r3", "r2, lsr r3", "r2, asr r3", "r2, ror r3", "#0", "#0xFF", "#0x3FC", "#0xFF000000", "#0xF000000F"
        \m      "\head \o2"
        .endr
        .endm

dp_section:
        stmfd   sp!, {lr}
        ldr     r8, =dp_inputs
        ldr     r11, =res_dp
        ldr     r12, =0xDEADBEEF
        .irp    op, and, eor, sub, rsb, add, adc, sbc, rsc, orr, bic
        .irp    s, , s
        OPERANDS_FOR DPLOOP, "\op\s r5, r1,"
        b       2f
        .ltorg
2:
        .endr
        .endr
        .irp    op, mov, mvn
        .irp    s, , s
        OPERANDS_FOR DPLOOP, "\op\s r5,"
        .endr
        .endr
        .irp    op, tst, teq, cmp, cmn
        OPERANDS_FOR DPLOOP, "\op r1,"
        .endr
        ldmfd   sp!, {pc}
        .ltorg

/* a, b, shift amount (r3), flags in */
        .align  2
dp_inputs:
        .word   0x00000000, 0x00000000, 0,   0x00000000
        .word   0x00000001, 0x00000001, 1,   0x20000000
        .word   0x7FFFFFFF, 0x00000001, 31,  0x00000000
        .word   0x80000000, 0x80000000, 32,  0x20000000
        .word   0xFFFFFFFF, 0x00000001, 33,  0xF0000000
        .word   0x12345678, 0x87654321, 4,   0x10000000
        .word   0x00000000, 0xFFFFFFFF, 255, 0x20000000
        .word   0x80000000, 0x00000001, 257, 0x40000000
        .word   0x00000005, 0x00000007, 0,   0x60000000
        .word   0x7FFFFFFF, 0x7FFFFFFF, 16,  0x80000000
        .word   0xFFFFFFFE, 0x80000001, 31,  0x20000000
        .word   0x00000001, 0xFFFFFFFF, 64,  0x00000000

/* ---- multiplies -------------------------------------------------------- */
        .macro  MULLOOP insn
        mov     r10, r8
        mov     r9, #MUL_N
1:      ldmia   r10!, {r1-r4, r7}
        mov     r5, r3
        mov     r6, r4
        msr     cpsr_f, r7
        \insn
        mrs     r7, cpsr
        stmia   r11!, {r5, r6, r7}
        subs    r9, r9, #1
        bne     1b
        .endm
        .equ    MUL_N, 8

mul_section:
        ldr     r8, =mul_inputs
        ldr     r11, =res_mul
        .irp    insn, "mul r5, r1, r2", "muls r5, r1, r2", "mla r5, r1, r2, r3", "mlas r5, r1, r2, r3", "umull r5, r6, r1, r2", "umulls r5, r6, r1, r2", "umlal r5, r6, r1, r2", "umlals r5, r6, r1, r2", "smull r5, r6, r1, r2", "smulls r5, r6, r1, r2", "smlal r5, r6, r1, r2", "smlals r5, r6, r1, r2"
        MULLOOP "\insn"
        .endr
        bx      lr
        .ltorg

/* a, b, accumulator low (also MLA's addend), accumulator high, flags in */
        .align  2
mul_inputs:
        .word   0x00000000, 0x12345678, 0x00000000, 0x00000000, 0x00000000
        .word   0x00000003, 0x00000005, 0x00000007, 0x00000000, 0xF0000000
        .word   0xFFFFFFFF, 0xFFFFFFFF, 0x00000001, 0x00000000, 0x20000000
        .word   0x80000000, 0x00000002, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000
        .word   0x12345678, 0x9ABCDEF0, 0x11111111, 0x22222222, 0x10000000
        .word   0x7FFFFFFF, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x40000000
        .word   0xFFFF0000, 0x0000FFFF, 0x00000000, 0x80000000, 0x80000000
        .word   0x00010000, 0x00010000, 0xFFFFFFFF, 0x00000000, 0x00000000

/* ---- loads and stores: sizes, alignments, addressing modes -------------- */
mem_section:
        ldr     r11, =res_mem
        ldr     r0, =pattern
        /* loads from ROM at offsets 0..3: LDR, LDRB, LDRH, LDRSB, LDRSH */
        .irp    off, 0, 1, 2, 3
        ldr     r5, [r0, #\off]
        ldrb    r6, [r0, #\off]
        ldrh    r7, [r0, #\off]
        ldrsb   r8, [r0, #\off]
        ldrsh   r9, [r0, #\off]
        stmia   r11!, {r5-r9}
        .endr
        .irp    off, 4, 5, 6, 7
        ldr     r5, [r0, #\off]
        ldrb    r6, [r0, #\off]
        ldrh    r7, [r0, #\off]
        ldrsb   r8, [r0, #\off]
        ldrsh   r9, [r0, #\off]
        stmia   r11!, {r5-r9}
        .endr
        /* addressing modes: value and the base afterwards */
        mov     r1, r0
        ldr     r5, [r1, #4]!           /* pre-index, write-back */
        stmia   r11!, {r1, r5}
        ldr     r5, [r1], #4            /* post-index */
        stmia   r11!, {r1, r5}
        ldr     r5, [r1, #-8]           /* negative offset */
        stmia   r11!, {r1, r5}
        mov     r2, #1
        ldr     r5, [r0, r2, lsl #2]    /* scaled register offset */
        ldrb    r6, [r1, -r2]           /* negative register offset */
        ldrh    r7, [r0, r2]            /* halfword, register offset (odd) */
        ldrsh   r8, [r1, #-2]!          /* signed halfword, pre-index write-back */
        stmia   r11!, {r1, r5-r8}
        ldrsb   r5, [r1], #3            /* signed byte, post-index */
        ldrh    r6, [r1], #-1           /* halfword, post-index, negative */
        stmia   r11!, {r1, r5, r6}
        /* stores into SDRAM at every alignment, read back as words */
        ldr     r0, =membuf
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        stmia   r0, {r1-r4}
        ldr     r5, =0xAABBCCDD
        str     r5, [r0, #1]            /* lands on the word at 0 */
        strh    r5, [r0, #5]            /* lands on the halfword at 4 */
        strb    r5, [r0, #10]
        ldr     r5, =0x11223344
        strh    r5, [r0, #14]
        ldmia   r0, {r1-r4}
        stmia   r11!, {r1-r4}
        /* SWP and SWPB */
        ldr     r1, =0x55667788
        swp     r5, r1, [r0]
        ldr     r6, [r0]
        mov     r1, #0x99
        swpb    r7, r1, [r0]
        ldr     r8, [r0]
        add     r2, r0, #4
        swpb    r9, r1, [r2]
        ldr     r2, [r0, #4]
        stmia   r11!, {r2, r5-r9}
        bx      lr
        .ltorg

        .align  2
pattern:
        .byte   0x11, 0x92, 0x33, 0xB4, 0x55, 0xD6, 0x77, 0xF8
        .byte   0x19, 0x9A, 0x3B, 0xBC, 0x5D, 0xDE, 0x7F, 0xF0

/* ---- load and store multiple ------------------------------------------- */
        .macro  CLEARBUF
        ldr     r0, =ldmbuf
        mov     r1, #0
        mov     r2, #16
9:      str     r1, [r0], #4
        subs    r2, r2, #1
        bne     9b
        .endm
        .macro  SAVEBUF
        ldr     r0, =ldmbuf
        ldmia   r0, {r1-r8}
        stmia   r11!, {r1-r8}
        .endm

ldm_section:
        stmfd   sp!, {r4-r12, lr}
        ldr     r11, =res_ldm
        /* the four address modes with write-back: buffer and final base */
        .irp    mode, ia, ib, da, db
        CLEARBUF
        ldr     r0, =ldmbuf + 16
        mov     r1, #1
        mov     r2, #2
        mov     r3, #3
        stm\mode r0!, {r1-r3}
        mov     r9, r0
        SAVEBUF
        ldr     r0, =ldmbuf
        sub     r9, r9, r0
        str     r9, [r11], #4
        .endr
        /* the base in the list with write-back: first, then not first */
        CLEARBUF
        ldr     r1, =ldmbuf
        mov     r2, #0x22
        stmia   r1!, {r1, r2}
        ldr     r3, =ldmbuf
        sub     r1, r1, r3
        str     r1, [r11], #4
        ldr     r0, [r3]
        sub     r0, r0, r3              /* stored base, as an offset */
        str     r0, [r11], #4
        ldr     r0, [r3, #4]
        str     r0, [r11], #4
        CLEARBUF
        mov     r1, #0x11
        ldr     r2, =ldmbuf
        stmia   r2!, {r1, r2}
        ldr     r3, =ldmbuf
        sub     r2, r2, r3
        str     r2, [r11], #4
        ldr     r0, [r3]
        str     r0, [r11], #4
        ldr     r0, [r3, #4]
        sub     r0, r0, r3              /* stored base, as an offset */
        str     r0, [r11], #4
        /* LDM with the base in the list and write-back: the loaded value wins */
        ldr     r0, =ldmbuf
        ldr     r1, =0x12345678
        str     r1, [r0]
        mov     r1, #0x77
        str     r1, [r0, #4]
        ldmia   r0!, {r0, r1}
        stmia   r11!, {r0, r1}
        /* STM with the PC in the list stores the instruction's address + 12 */
        ldr     r0, =ldmbuf
pc_store:
        stmia   r0, {r1, pc}
        ldr     r1, [r0, #4]
        ldr     r2, =pc_store
        sub     r1, r1, r2
        str     r1, [r11], #4
        /* LDM loading the PC jumps */
        ldr     r0, =ldmbuf
        mov     r1, #0x5A
        adr     r2, ldm_landed
        stmia   r0, {r1, r2}
        mov     r3, #0
        ldmia   r0, {r3, pc}
        mov     r3, #0xBA               /* skipped */
ldm_landed:
        str     r3, [r11], #4
        /* user-bank transfers from supervisor mode */
        msr     cpsr_c, #0xDF           /* system: set the user registers */
        mov     r0, sp
        ldr     r13, =0x0C7E0000
        ldr     r14, =0x0000ABCD
        msr     cpsr_c, #0xD3
        ldr     r1, =ldmbuf
        stmia   r1, {r13, r14}^
        ldr     r2, [r1]
        ldr     r3, [r1, #4]
        stmia   r11!, {r2, r3}
        ldr     r2, =0x0C7D0000
        ldr     r3, =0x00001234
        stmia   r1, {r2, r3}
        ldmia   r1, {r13, r14}^
        nop
        mov     r4, sp                  /* supervisor's own, unchanged */
        msr     cpsr_c, #0xDF
        mov     r2, r13
        mov     r3, r14
        mov     sp, r0                  /* system stack back */
        msr     cpsr_c, #0xD3
        ldr     r5, =0x0C800000 - 80
        sub     r4, r4, r5
        stmia   r11!, {r2, r3, r4}
        ldmfd   sp!, {r4-r12, pc}
        .ltorg

/* ---- register banks of the modes ---------------------------------------- */
bank_section:
        stmfd   sp!, {r4-r12, lr}
        ldr     r7, =res_bank
        mov     r0, sp
        mov     r1, lr
        mov     r8, #0x80
        mov     r9, #0x90
        mov     r10, #0xA0
        mov     r11, #0xB0
        mov     r12, #0xC0
        msr     cpsr_c, #0xD1           /* FIQ: its own r8-r14 */
        mov     r8, #0x18
        mov     r9, #0x19
        mov     r10, #0x1A
        mov     r11, #0x1B
        mov     r12, #0x1C
        mov     r13, #0x1D
        mov     r14, #0x1E
        ldr     r2, =0xF00000D1
        msr     spsr_fsxc, r2
        msr     cpsr_c, #0xD2           /* IRQ: shares r8-r12 with supervisor */
        stmia   r7!, {r8-r12}
        mov     r2, sp
        mov     r13, #0x2D
        mov     r14, #0x2E
        ldr     r3, =0x600000D2
        msr     spsr_fsxc, r3
        msr     cpsr_c, #0xDB           /* undefined */
        ldr     r3, =0x300000DB
        msr     spsr_fsxc, r3
        msr     cpsr_c, #0xD1           /* FIQ again: its values kept */
        stmia   r7!, {r8-r14}
        mrs     r3, spsr
        str     r3, [r7], #4
        msr     cpsr_c, #0xD2
        stmia   r7!, {r13, r14}
        mrs     r3, spsr
        str     r3, [r7], #4
        mov     sp, r2                  /* IRQ stack back */
        msr     cpsr_c, #0xDB
        mrs     r3, spsr
        str     r3, [r7], #4
        msr     cpsr_c, #0xD3           /* supervisor: its own r13, r14 */
        sub     r2, r0, sp
        sub     r3, r1, lr
        stmia   r7!, {r2, r3, r8-r12}
        /* the mode field and flags written through MSR */
        msr     cpsr_f, #0x90000000
        mrs     r2, cpsr
        msr     cpsr_f, #0
        str     r2, [r7], #4
        ldmfd   sp!, {r4-r12, pc}
        .ltorg

/* ---- exceptions from ARM and Thumb state -------------------------------- */
swi_handler:
        ldr     r12, =exc_log
        ldr     r12, [r12]
        mrs     r8, spsr
        mrs     r9, cpsr
        tst     r8, #0x20
        ldrhne  r10, [lr, #-2]
        andne   r10, r10, #0xFF
        ldreq   r10, [lr, #-4]
        biceq   r10, r10, #0xFF000000
        stmia   r12!, {r8-r10, lr}
        ldr     r8, =exc_log
        str     r12, [r8]
        movs    pc, lr
undef_handler:
        ldr     r12, =exc_log
        ldr     r12, [r12]
        mrs     r8, spsr
        mrs     r9, cpsr
        mov     r10, #0
        stmia   r12!, {r8-r10, lr}
        ldr     r8, =exc_log
        str     r12, [r8]
        movs    pc, lr

exc_section:
        stmfd   sp!, {r4-r12, lr}
        ldr     r0, =exc_log
        ldr     r1, =res_exc
        str     r1, [r0]
        msr     cpsr_c, #0x1F           /* system mode, interrupts on at the core */
        msr     cpsr_f, #0xA0000000
swi_arm:
        swi     0x123456
        msr     cpsr_f, #0x50000000
und_arm:
        .word   0xE7F000F0              /* permanently undefined */
        ldr     r0, =exc_thumb
        mov     lr, pc
        bx      r0
        msr     cpsr_c, #0xD3
        ldr     r0, =exc_log            /* log end, as an offset */
        ldr     r0, [r0]
        ldr     r1, =res_exc
        sub     r0, r0, r1
        ldr     r1, =res_exc_len
        str     r0, [r1]
        ldmfd   sp!, {r4-r12, pc}
        .ltorg

        .thumb
        .align  2
        .thumb_func
exc_thumb:
swi_thumb:
        svc     #0x42
und_thumb:
        .short  0xDE01                  /* undefined in Thumb state */
        bx      lr
        .arm

/* ---- Thumb: the ALU forms, entered and left through BX ------------------- */
        .macro  THUMBLOOP stub
        mov     r10, r8
        mov     r9, #DP_N
        ldr     r7, =\stub + 1
1:      ldmia   r10!, {r1-r4}
        mov     r5, r1
        mov     r12, r2                 /* for the high-register forms */
        msr     cpsr_f, r4
        adr     lr, 2f
        bx      r7
2:      mrs     r6, cpsr
        stmia   r11!, {r5, r6}
        subs    r9, r9, #1
        bne     1b
        .endm

thumb_section:
        stmfd   sp!, {r4-r12, lr}
        ldr     r8, =dp_inputs
        ldr     r11, =res_thumb
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32
        THUMBLOOP t\n
        .endr
        /* interworking: BL within Thumb, BX back to ARM, return values */
        ldr     r0, =tw_entry
        mov     r1, #5
        adr     lr, tw_back
        bx      r0
tw_back:
        stmia   r11!, {r0, r1}
        /* Thumb STMIA with the base in the list, not first */
        ldr     r0, =thumb_stm
        adr     lr, 3f
        bx      r0
3:      stmia   r11!, {r1, r2}
        ldmfd   sp!, {r4-r12, pc}
        .ltorg

        .macro  TSTUB n, insn
        .thumb
        .align  1
t\n:    \insn
        bx      lr
        .arm
        .endm
        TSTUB   0, "ands r5, r2"
        TSTUB   1, "eors r5, r2"
        TSTUB   2, "lsls r5, r2"
        TSTUB   3, "lsrs r5, r2"
        TSTUB   4, "asrs r5, r2"
        TSTUB   5, "adcs r5, r2"
        TSTUB   6, "sbcs r5, r2"
        TSTUB   7, "rors r5, r2"
        TSTUB   8, "tst r5, r2"
        TSTUB   9, "negs r5, r2"
        TSTUB   10, "cmp r5, r2"
        TSTUB   11, "cmn r5, r2"
        TSTUB   12, "orrs r5, r2"
        TSTUB   13, "muls r5, r2"
        TSTUB   14, "bics r5, r2"
        TSTUB   15, "mvns r5, r2"
        TSTUB   16, "adds r5, r1, r2"
        TSTUB   17, "subs r5, r1, r2"
        TSTUB   18, "adds r5, r1, #7"
        TSTUB   19, "subs r5, r1, #7"
        TSTUB   20, "lsls r5, r2, #1"
        TSTUB   21, "lsls r5, r2, #31"
        TSTUB   22, "lsrs r5, r2, #1"
        TSTUB   23, "lsrs r5, r2, #32"
        TSTUB   24, "asrs r5, r2, #1"
        TSTUB   25, "asrs r5, r2, #32"
        TSTUB   26, "movs r5, #200"
        TSTUB   27, "cmp r5, #200"
        TSTUB   28, "adds r5, #200"
        TSTUB   29, "subs r5, #200"
        TSTUB   30, "add r5, r12"
        TSTUB   31, "mov r5, r12"
        TSTUB   32, "cmp r5, r12"

        .thumb
        .align  2
        .thumb_func
tw_entry:                               /* r0 = 3 * r1 + 1 through a Thumb call */
        push    {lr}
        bl      tw_triple
        adds    r0, r0, #1
        pop     {r2}
        mov     lr, r2
        adr     r2, tw_arm
        bx      r2                      /* to ARM state */
        .thumb_func
tw_triple:
        lsls    r0, r1, #1
        adds    r0, r0, r1
        bx      lr
        .thumb_func
thumb_stm:                              /* r1 = stored base - buffer, r2 = first word */
        ldr     r2, =ldmbuf
        movs    r1, #0x33
        stmia   r2!, {r1, r2}
        ldr     r3, =ldmbuf
        ldr     r1, [r3, #4]
        subs    r1, r1, r3
        ldr     r2, [r3]
        bx      lr
        .ltorg
        .arm
        .align  2
tw_arm:
        add     r1, pc, #0              /* in ARM state again: pc reads + 8 */
        adr     r2, tw_arm + 8
        sub     r1, r1, r2
        bx      lr

        .bss
        .align  4
        .global pattern, ldmbuf, membuf, pc_store, swi_arm, und_arm, swi_thumb, und_thumb
        .global res_dp, res_mul, res_mem, res_ldm, res_bank, res_exc, res_exc_len, res_thumb
res_dp:      .space  28 * 19 * 12 * 8
res_mul:     .space  12 * 8 * 12
res_mem:     .space  4 * 64
res_ldm:     .space  4 * 96
res_bank:    .space  4 * 32
res_exc:     .space  4 * 32
res_exc_len: .space  4
res_thumb:   .space  (33 * 12 * 8) + 16
exc_log:     .space  4
ldmbuf:      .space  4 * 16
membuf:      .space  4 * 16
