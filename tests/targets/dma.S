/* General DMA from the CPU's side: ZDMA0 copies 64 words from ROM to SDRAM
 * in whole-service mode and interrupts at its terminal count; the program
 * checks the copy itself. Then BDMA0 feeds UART0's transmitter from a
 * message in ROM (UART0 in its BDMA0 mode), the program sleeps in IDLE
 * until BDMA0's interrupt, and waits for the transmitter to empty. */
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .equ    CLKCON,   0x01D80004
        .equ    ZDMA0,    0x01E80000
        .equ    BDMA0,    0x01F80000
        .equ    BIT_BDMA0, 1 << 17
        .equ    BIT_ZDMA0, 1 << 19
        /* DMA register offsets and fields */
        .equ    DCON, 0x00
        .equ    DISRC, 0x04
        .equ    DIDES, 0x08
        .equ    DICNT, 0x0C
        .equ    DCCNT, 0x18
        .equ    SIZE_BYTE, 0 << 30
        .equ    SIZE_WORD, 2 << 30
        .equ    INC, 1 << 28
        .equ    FIXED, 3 << 28
        .equ    TO_IO, 1 << 30
        .equ    QSC_UART, 1 << 30
        .equ    HANDSHAKE, 1 << 28
        .equ    WHOLE, 2 << 28
        .equ    UNIT, 1 << 26
        .equ    INT_TC, 3 << 22
        .equ    ENABLE, 1 << 20

        .text
        .global test_main, irq_handler, pattern, message, copy, zdma_irqs, bdma_irqs, copy_ok, count_left
test_main:
        stmfd   sp!, {r4-r7, lr}
        irq_sources BIT_ZDMA0|BIT_BDMA0
        msr     cpsr_c, #0x53           /* IRQ on at the core */

        /* ZDMA0: pattern (ROM) -> copy (SDRAM), 64 words */
        ldr     r4, =ZDMA0
        ldr     r0, =SIZE_WORD | INC
        ldr     r1, =pattern
        orr     r0, r0, r1
        str     r0, [r4, #DISRC]
        ldr     r0, =INC
        ldr     r1, =copy
        orr     r0, r0, r1
        str     r0, [r4, #DIDES]
        ldr     r0, =WHOLE | UNIT | INT_TC | ENABLE | 256
        str     r0, [r4, #DICNT]
        mov     r0, #1                  /* start */
        str     r0, [r4, #DCON]
        ldr     r5, =zdma_irqs
1:      ldr     r0, [r5]
        cmp     r0, #0
        beq     1b
        ldr     r0, [r4, #DCCNT]
        ldr     r1, =count_left
        str     r0, [r1]
        /* compare the copy with the pattern */
        ldr     r0, =pattern
        ldr     r1, =copy
        mov     r2, #64
        mov     r3, #1
2:      ldr     r6, [r0], #4
        ldr     r7, [r1], #4
        cmp     r6, r7
        movne   r3, #0
        subs    r2, r2, #1
        bne     2b
        ldr     r0, =copy_ok
        str     r3, [r0]

        /* UART0: 8N1 at 114 285 baud, no FIFO, pins to TxD0/RxD0,
         * transmit mode 10: BDMA0 requests */
        uart0_8n1
        /* BDMA0: message (ROM) -> UTXH0, one byte per request */
        ldr     r4, =BDMA0
        ldr     r0, =SIZE_BYTE | INC
        ldr     r1, =message
        orr     r0, r0, r1
        str     r0, [r4, #DISRC]
        ldr     r0, =TO_IO | FIXED | UTXH0
        str     r0, [r4, #DIDES]
        ldr     r0, =QSC_UART | HANDSHAKE | UNIT | INT_TC | ENABLE
        orr     r0, r0, #message_end - message
        str     r0, [r4, #DICNT]
        mov     r0, #1
        str     r0, [r4, #DCON]
        ldr     r0, =UCON0
        mov     r1, #0x09               /* transmit by BDMA0, receive polled */
        str     r1, [r0]
        /* sleep until BDMA0 has handed over the last byte */
        ldr     r5, =bdma_irqs
        ldr     r6, =CLKCON
3:      ldr     r0, [r5]
        cmp     r0, #0
        bne     4f
        ldr     r0, [r6]
        orr     r0, r0, #4              /* IDLE */
        str     r0, [r6]
        b       3b
4:      ldr     r4, =UTRSTAT0
5:      ldr     r1, [r4]                /* the last byte has left */
        tst     r1, #4
        beq     5b
        msr     cpsr_c, #0xD3
        ldmfd   sp!, {r4-r7, pc}
        .ltorg

irq_handler:
        count_two_irqs BIT_ZDMA0, zdma_irqs, BIT_BDMA0, bdma_irqs
        .ltorg

        .align  2
pattern:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        .word   0x01020304 * (\n + 1), 0xA5A50000 + \n, 0x5A5A0000 + \n * 3, 0xFFFF0000 ^ \n
        .endr
message:
        .ascii  "sent by BDMA0\r\n"
message_end:

        .bss
        .align  4
copy:   .space  256
zdma_irqs: .word 0
bdma_irqs: .word 0
copy_ok:   .word 0
count_left: .word 0
