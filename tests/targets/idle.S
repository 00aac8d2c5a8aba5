/* IDLE mode: timer 0 interrupts every millisecond; the program writes the
 * IDLE bit of CLKCON ten times and counts how often it wakes. The CPU
 * executes nothing while idle; an interrupt wakes it, its handler runs,
 * and the program continues after the write. */
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .equ    CLKCON, 0x01D80004

        .text
        .global test_main, irq_handler, idle_write
test_main:
        stmfd   sp!, {r4-r6, lr}
        timers_at_500khz
        timer0_every 499                /* every 1 ms */
        irq_sources BIT_TIMER0
        msr     cpsr_c, #0x53           /* IRQ on at the core */

        mov     r4, #10
        ldr     r5, =CLKCON
        ldr     r6, =wakes
1:      ldr     r0, [r5]
        orr     r0, r0, #4              /* IDLE */
idle_write:
        str     r0, [r5]
        ldr     r0, [r6]                /* woken: after the handler */
        add     r0, r0, #1
        str     r0, [r6]
        subs    r4, r4, #1
        bne     1b
        ldr     r0, [r5]                /* the IDLE bit cleared itself */
        ldr     r1, =clkcon_after
        str     r0, [r1]
        msr     cpsr_c, #0xD3
        ldmfd   sp!, {r4-r6, pc}
        .ltorg

irq_handler:
        stmfd   sp!, {r0-r1}
        ldr     r0, =irqs
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =I_ISPC
        mov     r1, #BIT_TIMER0
        str     r1, [r0]
        ldmfd   sp!, {r0-r1}
        subs    pc, lr, #4
        .ltorg

        .bss
        .align  2
        .global wakes, irqs, clkcon_after
wakes:        .space 4
irqs:         .space 4
clkcon_after: .space 4
