/* Clock gates and pin functions from the CPU's side.
 * 1. UART0's clock off: a byte written to UTXH0 does not leave (the
 *    transmitter still holds it after a wait); with the clock back on it
 *    goes, then "ok".
 * 2. The PWM timers' clock off: timer 0, started, does not count; with the
 *    clock back on it does.
 * 3. IIC with PF0/PF1 still ports: the EEPROM does not answer its address;
 *    with PF0 IICSCL and PF1 IICSDA it does. */
#include "boot.inc"

        .equ    PCONF,    0x01D20034
        .equ    CLKCON,   0x01D80004
        .equ    TCNTO0,   0x01D50014
        .equ    IICCON,   0x01D60000
        .equ    IICSTAT,  0x01D60004
        .equ    IICDS,    0x01D6000C

        .text
        .global test_main, uart_gated_status, timer_gated_a, timer_gated_b, timer_on_a, timer_on_b
        .global iic_ports_lrb, iic_pins_lrb
test_main:
        stmfd   sp!, {r4-r6, lr}
        ldr     r6, =CLKCON
        /* 1. UART0 */
        uart0_8n1
        ldr     r0, =UCON0
        mov     r1, #5
        str     r1, [r0]
        ldr     r0, =0x7FF8 & ~(1 << 8) /* UART0 clock off */
        str     r0, [r6]
        ldr     r0, =UTXH0
        mov     r1, #'x'
        strb    r1, [r0]
        bl      wait                    /* ten frames and more */
        ldr     r4, =UTRSTAT0
        ldr     r0, [r4]
        ldr     r1, =uart_gated_status
        str     r0, [r1]
        ldr     r0, =0x7FF8
        str     r0, [r6]
1:      ldr     r0, [r4]
        tst     r0, #4
        beq     1b
        mov     r0, #'o'
        bl      putc
        mov     r0, #'k'
        bl      putc
2:      ldr     r0, [r4]
        tst     r0, #4
        beq     2b

        /* 2. timer 0 at 500 kHz, 60000 counts */
        ldr     r0, =0x7FF8 & ~(1 << 3) /* PWM timers' clock off */
        str     r0, [r6]
        timers_at_500khz
        timer0_every 60000
        ldr     r5, =TCNTO0
        ldr     r0, [r5]
        ldr     r1, =timer_gated_a
        str     r0, [r1]
        bl      wait
        ldr     r0, [r5]
        ldr     r1, =timer_gated_b
        str     r0, [r1]
        ldr     r0, =0x7FF8
        str     r0, [r6]
        ldr     r0, [r5]
        ldr     r1, =timer_on_a
        str     r0, [r1]
        bl      wait
        ldr     r0, [r5]
        ldr     r1, =timer_on_b
        str     r0, [r1]

        /* 3. IIC: address 0xA0 (the EEPROM, write) with the pins as ports,
         * then in their IIC function */
        bl      iic_address
        ldr     r1, =iic_ports_lrb
        str     r0, [r1]
        ldr     r0, =PCONF
        ldr     r1, =0x251A             /* PF0 IICSCL, PF1 IICSDA */
        str     r1, [r0]
        bl      iic_address
        ldr     r1, =iic_pins_lrb
        str     r0, [r1]
        ldmfd   sp!, {r4-r6, pc}

/* START with address 0xA0, wait for the pending flag, STOP; returns the
 * last-received bit (1: not acknowledged). */
iic_address:
        ldr     r0, =IICCON
        mov     r1, #0xAF               /* acknowledge on, interrupt on, 250 kHz */
        str     r1, [r0]
        ldr     r2, =IICDS
        mov     r1, #0xA0
        str     r1, [r2]
        ldr     r2, =IICSTAT
        mov     r1, #0xF0               /* master transmit, START */
        str     r1, [r2]
1:      ldr     r1, [r0]
        tst     r1, #0x10
        beq     1b
        ldr     r3, [r2]
        mov     r1, #0xD0               /* STOP */
        str     r1, [r2]
        mov     r1, #0xAF               /* pending cleared: the STOP goes */
        str     r1, [r0]
2:      ldr     r1, [r2]
        tst     r1, #0x20
        bne     2b
        and     r0, r3, #1
        bx      lr

wait:   ldr     r0, =20000
1:      subs    r0, r0, #1
        bne     1b
        bx      lr

putc:   ldr     r1, [r4]
        tst     r1, #2
        beq     putc
        ldr     r1, =UTXH0
        strb    r0, [r1]
        bx      lr
        .ltorg

        .bss
        .align  2
uart_gated_status: .word 0
timer_gated_a: .word 0
timer_gated_b: .word 0
timer_on_a: .word 0
timer_on_b: .word 0
iic_ports_lrb: .word 0
iic_pins_lrb: .word 0
