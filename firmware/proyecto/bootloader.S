/*
 * Start-up module: exception vectors, vectored-interrupt slots, the stubs
 * that jump through the RAM handler table, and the reset code.
 *
 * This module lies at the start of the image (section .vectors, placed first
 * by link.ld), so it sits at ROM address 0 when the image is stored in ROM.
 * After reset it runs from ROM: watchdog off, PLL to 64 MHz, memory
 * controller, copy of the image into SDRAM, continue there, zero the
 * uninitialised data, one stack per mode, interrupts on at the core, main.
 */
#include "s3cev40.h"
#include "system.h"

        .equ    WTCON,    0x01D30000
        .equ    PLLCON,   0x01D80000
        .equ    CLKCON,   0x01D80004
        .equ    CLKSLOW,  0x01D80008
        .equ    LOCKTIME, 0x01D8000C
        .equ    BWSCON,   0x01C80000

        .syntax unified
        .arm
        .section .vectors, "ax", %progbits

        .global bootloader
        .global _start

/* 49 slots, offsets 0x00 to 0xC0. In vectored mode the interrupt controller
 * turns an IRQ into a jump to the slot of the pending source with the
 * highest priority (0x20 + 4 * k). Unused slots hold a no-operation. */
vectors:
_start:
        b       bootloader              /* 0x00 reset */
        b       handlerUndef            /* 0x04 undefined instruction */
        b       handlerSWI              /* 0x08 software interrupt */
        b       handlerPabort           /* 0x0C prefetch abort */
        b       handlerDabort           /* 0x10 data abort */
        mov     r0, r0                  /* 0x14 reserved */
        b       handlerIRQ              /* 0x18 IRQ, non-vectored mode */
        b       handlerFIQ              /* 0x1C FIQ */
        b       handlerUSB              /* 0x20 EINT0 */
        b       handlerKEYPAD           /* 0x24 EINT1 */
        b       handlerTS               /* 0x28 EINT2 */
        b       handlerETHERNET         /* 0x2C EINT3 */
        b       handlerPB               /* 0x30 EINT4..7 */
        b       handlerTICK             /* 0x34 RTC tick */
        mov     r0, r0                  /* 0x38 */
        mov     r0, r0                  /* 0x3C */
        b       handlerZDMA0            /* 0x40 */
        b       handlerZDMA1            /* 0x44 */
        b       handlerBDMA0            /* 0x48 */
        b       handlerBDMA1            /* 0x4C */
        b       handlerWDT              /* 0x50 */
        b       handlerUERR01           /* 0x54 */
        mov     r0, r0                  /* 0x58 */
        mov     r0, r0                  /* 0x5C */
        b       handlerTIMER0           /* 0x60 */
        b       handlerTIMER1           /* 0x64 */
        b       handlerTIMER2           /* 0x68 */
        b       handlerTIMER3           /* 0x6C */
        b       handlerTIMER4           /* 0x70 */
        b       handlerTIMER5           /* 0x74 */
        mov     r0, r0                  /* 0x78 */
        mov     r0, r0                  /* 0x7C */
        b       handlerURXD0            /* 0x80 */
        b       handlerURXD1            /* 0x84 */
        b       handlerIIC              /* 0x88 */
        b       handlerSIO              /* 0x8C */
        b       handlerUTXD0            /* 0x90 */
        b       handlerUTXD1            /* 0x94 */
        mov     r0, r0                  /* 0x98 */
        mov     r0, r0                  /* 0x9C */
        b       handlerRTC              /* 0xA0 RTC alarm */
        mov     r0, r0                  /* 0xA4 */
        mov     r0, r0                  /* 0xA8 */
        mov     r0, r0                  /* 0xAC */
        mov     r0, r0                  /* 0xB0 */
        mov     r0, r0                  /* 0xB4 */
        mov     r0, r0                  /* 0xB8 */
        mov     r0, r0                  /* 0xBC */
        b       handlerADC              /* 0xC0 */
vectors_end:
        .if (vectors_end - vectors) != 49 * 4
        .error "the vector table must hold 49 slots"
        .endif

/* Stub: jump to the handler whose address is in the table entry, handing
 * over every register, the stack pointer and the return link unchanged. */
        .macro  HANDLER name, entry
        .global \name
\name:
        sub     sp, sp, #4              /* room for the target address */
        stmfd   sp!, {r0}
        ldr     r0, =\entry
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .endm

        HANDLER handlerUndef,    (ISR_STARTADDRESS + 0x04)
        HANDLER handlerSWI,      (ISR_STARTADDRESS + 0x08)
        HANDLER handlerPabort,   (ISR_STARTADDRESS + 0x0C)
        HANDLER handlerDabort,   (ISR_STARTADDRESS + 0x10)
        HANDLER handlerIRQ,      (ISR_STARTADDRESS + 0x18)
        HANDLER handlerFIQ,      (ISR_STARTADDRESS + 0x1C)
        HANDLER handlerADC,      (ISR_STARTADDRESS + 0x20)
        HANDLER handlerRTC,      (ISR_STARTADDRESS + 0x24)
        HANDLER handlerUTXD1,    (ISR_STARTADDRESS + 0x28)
        HANDLER handlerUTXD0,    (ISR_STARTADDRESS + 0x2C)
        HANDLER handlerSIO,      (ISR_STARTADDRESS + 0x30)
        HANDLER handlerIIC,      (ISR_STARTADDRESS + 0x34)
        HANDLER handlerURXD1,    (ISR_STARTADDRESS + 0x38)
        HANDLER handlerURXD0,    (ISR_STARTADDRESS + 0x3C)
        HANDLER handlerTIMER5,   (ISR_STARTADDRESS + 0x40)
        HANDLER handlerTIMER4,   (ISR_STARTADDRESS + 0x44)
        HANDLER handlerTIMER3,   (ISR_STARTADDRESS + 0x48)
        HANDLER handlerTIMER2,   (ISR_STARTADDRESS + 0x4C)
        HANDLER handlerTIMER1,   (ISR_STARTADDRESS + 0x50)
        HANDLER handlerTIMER0,   (ISR_STARTADDRESS + 0x54)
        HANDLER handlerUERR01,   (ISR_STARTADDRESS + 0x58)
        HANDLER handlerWDT,      (ISR_STARTADDRESS + 0x5C)
        HANDLER handlerBDMA1,    (ISR_STARTADDRESS + 0x60)
        HANDLER handlerBDMA0,    (ISR_STARTADDRESS + 0x64)
        HANDLER handlerZDMA1,    (ISR_STARTADDRESS + 0x68)
        HANDLER handlerZDMA0,    (ISR_STARTADDRESS + 0x6C)
        HANDLER handlerTICK,     (ISR_STARTADDRESS + 0x70)
        HANDLER handlerPB,       (ISR_STARTADDRESS + 0x74)
        HANDLER handlerETHERNET, (ISR_STARTADDRESS + 0x78)
        HANDLER handlerTS,       (ISR_STARTADDRESS + 0x7C)
        HANDLER handlerKEYPAD,   (ISR_STARTADDRESS + 0x80)
        HANDLER handlerUSB,      (ISR_STARTADDRESS + 0x84)
        .ltorg

/* Reset code: runs from ROM at address 0. */
bootloader:
        ldr     r0, =WTCON              /* watchdog and its reset off */
        mov     r1, #0
        str     r1, [r0]

        ldr     r0, =LOCKTIME           /* PLL lock time: 4095 CLKIN cycles */
        ldr     r1, =0xFFF
        str     r1, [r0]
        ldr     r0, =PLLCON             /* MDIV 0x38, PDIV 2, SDIV 1: 64 MHz */
        ldr     r1, =0x38021
        str     r1, [r0]
        ldr     r0, =CLKSLOW            /* slow mode off */
        mov     r1, #8
        str     r1, [r0]
        ldr     r0, =CLKCON             /* every peripheral clock on */
        ldr     r1, =0x7FF8
        str     r1, [r0]

        /* Memory controller: BWSCON..MRSRB7 in one block. The table is read
         * at its ROM address, because this code still runs from ROM. */
        ldr     r0, =memconf
        ldr     r1, =_image_start
        sub     r0, r0, r1
        ldmia   r0, {r1-r13}
        ldr     r0, =BWSCON
        stmia   r0, {r1-r13}

        /* Copy the image from ROM into SDRAM, one word at a time. */
        ldr     r0, =ROM_START_ADDRESS
        ldr     r1, =_image_start
        ldr     r2, =_image_end
remap_loop:
        cmp     r1, r2
        ldrcc   r3, [r0], #4
        strcc   r3, [r1], #4
        bcc     remap_loop

        ldr     pc, =ram_exec           /* continue in the SDRAM copy */

ram_exec:
        /* Zero the uninitialised data (the copy filled it with whatever
         * followed the stored image in ROM). */
        ldr     r0, =__bss_start__
        ldr     r1, =__bss_end__
        mov     r2, #0
bss_loop:
        cmp     r0, r1
        strcc   r2, [r0], #4
        bcc     bss_loop

        /* One stack per mode; IRQ and FIQ stay disabled meanwhile. */
        mrs     r0, cpsr
        bic     r0, r0, #CPSR_MODE_MASK
        orr     r1, r0, #UNDMODE
        msr     cpsr_c, r1
        ldr     sp, =UNDSTACK
        orr     r1, r0, #ABTMODE
        msr     cpsr_c, r1
        ldr     sp, =ABTSTACK
        orr     r1, r0, #IRQMODE
        msr     cpsr_c, r1
        ldr     sp, =IRQSTACK
        orr     r1, r0, #FIQMODE
        msr     cpsr_c, r1
        ldr     sp, =FIQSTACK
        orr     r1, r0, #SVCMODE
        msr     cpsr_c, r1
        ldr     sp, =SVCSTACK

        /* Interrupts on at the core; the controller still masks them all. */
        mrs     r0, cpsr
        bic     r0, r0, #(CPSR_IRQ_DISABLE | CPSR_FIQ_DISABLE)
        msr     cpsr_c, r0

        bl      main
halt:
        b       halt

        .ltorg

/* BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7 */
        .align  2
memconf:
        .word   0x01000000              /* BWSCON: bank 6 16 bits wide */
        .word   0x00000400              /* BANKCON0: ROM, 6-clock access */
        .word   0x00007FFC              /* BANKCON1: 7-segment display */
        .word   0x00000000              /* BANKCON2 */
        .word   0x00007FFC              /* BANKCON3: keypad */
        .word   0x00000000              /* BANKCON4 */
        .word   0x00000000              /* BANKCON5 */
        .word   0x00018000              /* BANKCON6: SDRAM, Trcd 2, 8-bit column */
        .word   0x00000000              /* BANKCON7 */
        .word   0x0086041B              /* REFRESH: on, count 0x41B (15.6 us) */
        .word   0x00000016              /* BANKSIZE: 8 MB, SCLK only on access */
        .word   0x00000020              /* MRSRB6: CAS latency 2 */
        .word   0x00000000              /* MRSRB7 */
