/* UART0 sends "hi" while PE1/PE2 are still ports (PCONE at reset), then
 * sets the pins to TxD0/RxD0 and sends "ok". */
#include "boot.inc"

        .equ    ULCON0,   0x01D00000
        .equ    UCON0,    0x01D00004
        .equ    UFCON0,   0x01D00008
        .equ    UTRSTAT0, 0x01D00010
        .equ    UTXH0,    0x01D00020
        .equ    UBRDIV0,  0x01D00028
        .equ    PCONE,    0x01D20028

        .text
        .global test_main
test_main:
        stmfd   sp!, {r4, lr}
        ldr     r4, =UTRSTAT0
        ldr     r0, =UFCON0
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =ULCON0
        mov     r1, #3
        str     r1, [r0]
        ldr     r0, =UCON0
        mov     r1, #5
        str     r1, [r0]
        ldr     r0, =UBRDIV0
        mov     r1, #34
        str     r1, [r0]
        mov     r0, #'h'
        bl      putc
        mov     r0, #'i'
        bl      putc
2:      ldr     r1, [r4]                /* "hi" has left the transmitter */
        tst     r1, #4
        beq     2b
        ldr     r0, =PCONE              /* PE1 TxD0, PE2 RxD0 */
        mov     r1, #0x28
        str     r1, [r0]
        mov     r0, #'o'
        bl      putc
        mov     r0, #'k'
        bl      putc
1:      ldr     r1, [r4]                /* until the last byte has left */
        tst     r1, #4
        beq     1b
        ldmfd   sp!, {r4, pc}

putc:   ldr     r1, [r4]
        tst     r1, #2
        beq     putc
        ldr     r1, =UTXH0
        strb    r0, [r1]
        bx      lr
        .ltorg
