/* External interrupt 4 (falling edge on PG4) through the shared EINT4567
 * request. The handler clears EXTINTPND and, unless `forget_ispc` is set,
 * then acknowledges the source in I_ISPC. The host drives the pin. */
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .equ    PCONG,     0x01D20040
        .equ    PUPG,      0x01D20048
        .equ    EXTINT,    0x01D20050
        .equ    EXTINTPND, 0x01D20054

        .text
        .global test_main, waiting, irq_handler
test_main:
        ldr     r0, =PUPG               /* pull-ups on */
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =PCONG              /* PG4 as EINT4 */
        mov     r1, #3 << 8
        str     r1, [r0]
        ldr     r0, =EXTINT             /* EINT4 on the falling edge */
        mov     r1, #2 << 16
        str     r1, [r0]
        ldr     r0, =EXTINTPND
        mov     r1, #0xF
        str     r1, [r0]
        irq_sources BIT_EINT4567
        msr     cpsr_c, #0x53
waiting:
        b       waiting
        .ltorg

irq_handler:
        stmfd   sp!, {r0-r2}
        ldr     r0, =entries
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =EXTINTPND          /* which of EINT4-7: clear it first */
        ldr     r1, [r0]
        str     r1, [r0]
        ldr     r0, =forget_ispc
        ldr     r0, [r0]
        cmp     r0, #0
        ldreq   r0, =I_ISPC             /* then the source */
        moveq   r1, #BIT_EINT4567
        streq   r1, [r0]
        ldmfd   sp!, {r0-r2}
        subs    pc, lr, #4
        .ltorg

        .bss
        .align  2
        .global entries, forget_ispc
entries:     .space 4
forget_ispc: .space 4
