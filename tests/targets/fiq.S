/* FIQ: timer 1 routed to FIQ (INTMOD), timer 0 to IRQ. The FIQ handler
 * uses its banked r8-r12 without saving them and runs long enough that
 * timer 0 requests an IRQ while it runs; the IRQ must wait until it has
 * returned. With the F bit set the FIQ waits; cleared, it is taken at once. */
#define FIQ_HANDLER fiq_handler
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .text
        .global test_main, fiq_handler
test_main:
        stmfd   sp!, {r4-r12, lr}
        timers_at_500khz
        ldr     r0, =TCNTB0             /* IRQ every 0.3 ms */
        mov     r1, #149
        str     r1, [r0]
        ldr     r0, =TCNTB1             /* FIQ every 1 ms */
        ldr     r1, =499
        str     r1, [r0]
        ldr     r0, =TCON
        ldr     r1, =0x202              /* manual update of both */
        str     r1, [r0]
        ldr     r1, =0x909              /* start both, auto-reload */
        str     r1, [r0]
        ldr     r0, =INTMOD
        mov     r1, #BIT_TIMER1
        str     r1, [r0]
        ldr     r0, =INTCON             /* non-vectored, IRQ and FIQ on */
        mov     r1, #4
        str     r1, [r0]
        ldr     r0, =I_ISPC
        ldr     r1, =0x03FFFFFF
        str     r1, [r0]
        ldr     r0, =F_ISPC
        str     r1, [r0]
        ldr     r0, =INTMSK
        ldr     r1, =~(BIT_GLOBAL | BIT_TIMER0 | BIT_TIMER1) & 0x07FFFFFF
        str     r1, [r0]

        mov     r8, #0x88
        mov     r9, #0x99
        mov     r10, #0xAA
        mov     r11, #0xBB
        mov     r12, #0xCC
        msr     cpsr_c, #0x13           /* IRQ and FIQ on at the core */
        ldr     r0, =fiq_count
1:      ldr     r1, [r0]
        cmp     r1, #20
        blo     1b
        ldr     r0, =res_regs           /* the interrupted code's r8-r12 */
        stmia   r0, {r8-r12}

        msr     cpsr_c, #0x53           /* F set: FIQs wait */
        ldr     r0, =fiq_count
        ldr     r4, [r0]
        ldr     r2, =irq_count
        ldr     r3, [r2]
        add     r3, r3, #16             /* about 5 ms */
2:      ldr     r1, [r2]
        cmp     r1, r3
        blo     2b
        ldr     r5, [r0]
        msr     cpsr_c, #0x13           /* F clear: the pending FIQ at once */
        ldr     r6, [r0]
        ldr     r0, =res_masking
        stmia   r0, {r4-r6}

        ldr     r0, =INTMSK
        ldr     r1, =0x07FFFFFF
        str     r1, [r0]
        msr     cpsr_c, #0xD3
        ldmfd   sp!, {r4-r12, pc}
        .ltorg

fiq_handler:
        ldr     r8, =in_fiq
        mov     r9, #1
        str     r9, [r8]
        ldr     r8, =first_fiq          /* first entry: SPSR, CPSR, LR */
        ldr     r9, [r8]
        cmp     r9, #0
        bne     1f
        mrs     r9, spsr
        mrs     r10, cpsr
        stmia   r8, {r9, r10, lr}
1:      ldr     r8, =300                /* long enough for an IRQ request */
2:      subs    r8, r8, #1
        bne     2b
        ldr     r8, =fiq_count
        ldr     r9, [r8]
        add     r9, r9, #1
        str     r9, [r8]
        ldr     r8, =F_ISPC
        mov     r9, #BIT_TIMER1
        str     r9, [r8]
        ldr     r8, =in_fiq
        mov     r9, #0
        str     r9, [r8]
        mov     r10, #0                 /* banked: the interrupted code never sees these */
        mov     r11, #0
        mov     r12, #0
        subs    pc, lr, #4
        .ltorg

irq_handler:
        stmfd   sp!, {r0-r1}
        ldr     r0, =in_fiq
        ldr     r0, [r0]
        cmp     r0, #0
        ldrne   r0, =irq_in_fiq
        ldrne   r1, [r0]
        addne   r1, r1, #1
        strne   r1, [r0]
        ldr     r0, =irq_count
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
        .global fiq_count, irq_count, irq_in_fiq, first_fiq, res_regs, res_masking
fiq_count:   .space 4
irq_count:   .space 4
in_fiq:      .space 4
irq_in_fiq:  .space 4
first_fiq:   .space 12
res_regs:    .space 20
res_masking: .space 12
