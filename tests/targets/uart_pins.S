/* Each UART sends "hi" while its TxD/RxD pins are still ports (their PCON
 * register at reset), then puts the pins in their UART function and sends
 * "ok": UART0 on PE1/PE2 (PCONE code 2), then UART1 on PC12/PC13 (PCONC
 * code 3, the other pins of port C left as they are). */
#include "boot.inc"

        .equ    UART0,    0x01D00000
        .equ    UART1,    0x01D04000
        .equ    ULCON,    0x00
        .equ    UCON,     0x04
        .equ    UFCON,    0x08
        .equ    UTRSTAT,  0x10
        .equ    UTXH,     0x20
        .equ    UBRDIV,   0x28
        .equ    PCONC,    0x01D20010

        .text
        .global test_main
test_main:
        stmfd   sp!, {r4, lr}
        ldr     r4, =UART0
        ldr     r0, =PCONE              /* PE1 TxD0, PE2 RxD0 */
        mov     r1, #0x28
        bl      hi_pins_ok
        ldr     r4, =UART1
        ldr     r0, =PCONC              /* PC12 TxD1, PC13 RxD1 */
        ldr     r1, [r0]
        orr     r1, r1, #0x0F000000
        bl      hi_pins_ok
        ldmfd   sp!, {r4, pc}

/* The channel at r4: set up 8N1 at 115 200 bit/s, "hi", then r1 into the
 * PCON register at r0, then "ok"; returns when the last byte has left. */
hi_pins_ok:
        stmfd   sp!, {r5, r6, lr}
        mov     r5, r0
        mov     r6, r1
        mov     r1, #0
        str     r1, [r4, #UFCON]
        mov     r1, #3
        str     r1, [r4, #ULCON]
        mov     r1, #5
        str     r1, [r4, #UCON]
        mov     r1, #34
        str     r1, [r4, #UBRDIV]
        mov     r0, #'h'
        bl      putc
        mov     r0, #'i'
        bl      putc
        bl      drain                   /* "hi" has left the transmitter */
        str     r6, [r5]
        mov     r0, #'o'
        bl      putc
        mov     r0, #'k'
        bl      putc
        bl      drain
        ldmfd   sp!, {r5, r6, pc}

drain:  ldr     r1, [r4, #UTRSTAT]
        tst     r1, #4
        beq     drain
        bx      lr

putc:   ldr     r1, [r4, #UTRSTAT]
        tst     r1, #2
        beq     putc
        strb    r0, [r4, #UTXH]
        bx      lr
        .ltorg
