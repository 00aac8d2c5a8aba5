/* STOP mode: timer 0 would interrupt every millisecond, but in STOP its
 * clock stands still with every other block's; only an external interrupt
 * (EINT1: a keypad key pulls PG1 low) or the RTC wakes the CPU. After the
 * wake the timer runs again. */
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .equ    CLKCON, 0x01D80004
        .equ    PCONG,  0x01D20040
        .equ    EXTINT, 0x01D20050
        .equ    BIT_EINT1, 1 << 24

        .text
        .global test_main, irq_handler, stop_write, timer_irqs, eint1_irqs, timer_irqs_at_wake
test_main:
        stmfd   sp!, {r4-r6, lr}
        ldr     r0, =PCONG              /* PG1 EINT1 */
        mov     r1, #0x0C
        str     r1, [r0]
        ldr     r0, =EXTINT             /* EINT1 on a falling edge */
        mov     r1, #0x20
        str     r1, [r0]
        timers_at_500khz
        timer0_every 499                /* every 1 ms */
        irq_sources BIT_TIMER0|BIT_EINT1
        msr     cpsr_c, #0x53           /* IRQ on at the core */
        ldr     r5, =CLKCON
        ldr     r0, [r5]
        orr     r0, r0, #1              /* STOP */
stop_write:
        str     r0, [r5]
        ldr     r0, =timer_irqs         /* woken, after the handler */
        ldr     r0, [r0]
        ldr     r1, =timer_irqs_at_wake
        str     r0, [r1]
        ldr     r4, =timer_irqs         /* the timer counts again */
1:      ldr     r0, [r4]
        cmp     r0, #3
        blo     1b
        msr     cpsr_c, #0xD3
        ldmfd   sp!, {r4-r6, pc}
        .ltorg

irq_handler:
        count_two_irqs BIT_TIMER0, timer_irqs, BIT_EINT1, eint1_irqs
        .ltorg

        .bss
        .align  2
timer_irqs: .word 0
eint1_irqs: .word 0
timer_irqs_at_wake: .word 0
