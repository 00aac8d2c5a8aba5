/* The board the snapshot fuzz target saves and restores: a program that
 * keeps most models busy, so that a snapshot of it holds pending events and
 * state in flight. Timer 0 interrupts every millisecond; each interrupt
 * sends a byte on UART0 and starts an ADC conversion; the RTC ticks; the
 * IIC controller has started a write to the EEPROM that nobody finishes;
 * between interrupts the CPU sits in IDLE mode.
 *
 * Built with the test programs' start-up and linker script; the fuzz target
 * embeds the raw image (board_busy.inc). After a change:
 *   cd tests/fuzz/snapshot
 *   arm-none-eabi-gcc -mcpu=arm7tdmi -nostdlib -nostartfiles -I../../targets \
 *       -T ../../targets/target.ld board_busy.S -o /tmp/board_busy.elf
 *   arm-none-eabi-objcopy -O binary /tmp/board_busy.elf board_busy.bin
 *   xxd -i -n board_busy board_busy.bin > board_busy.inc && rm board_busy.bin */
#define IRQ_HANDLER irq_handler
#include "boot.inc"

        .equ    CLKCON,  0x01D80004
        .equ    PCONE,   0x01D20028
        .equ    ULCON0,  0x01D00000
        .equ    UCON0,   0x01D00004
        .equ    UFCON0,  0x01D00008
        .equ    UTXH0,   0x01D00020
        .equ    UBRDIV0, 0x01D00028
        .equ    ADCCON,  0x01D40000
        .equ    IICCON,  0x01D60000
        .equ    IICSTAT, 0x01D60004
        .equ    IICDS,   0x01D6000C
        .equ    RTCCON,  0x01D70040
        .equ    TICNT,   0x01D7008C

        .text
        .global test_main, irq_handler
test_main:
        ldr     r0, =PCONE              /* TXD0 and RXD0 on their pins */
        ldr     r1, =0x255A9
        str     r1, [r0]
        ldr     r0, =ULCON0             /* 8N1, 115200 baud at 64 MHz */
        mov     r1, #3
        str     r1, [r0]
        ldr     r0, =UCON0
        mov     r1, #5
        str     r1, [r0]
        ldr     r0, =UFCON0             /* FIFOs on */
        mov     r1, #1
        str     r1, [r0]
        ldr     r0, =UBRDIV0
        mov     r1, #34
        str     r1, [r0]
        ldr     r0, =RTCCON             /* RTC tick */
        mov     r1, #1
        str     r1, [r0]
        ldr     r0, =TICNT
        mov     r1, #0x80 | 7
        str     r1, [r0]
        ldr     r0, =IICCON             /* a write to the EEPROM, started */
        mov     r1, #0xAF
        str     r1, [r0]
        ldr     r0, =IICDS
        mov     r1, #0xA0
        str     r1, [r0]
        ldr     r0, =IICSTAT
        mov     r1, #0xF0
        str     r1, [r0]
        timers_at_500khz                /* timer 0 every 1 ms */
        timer0_every 499
        irq_sources BIT_TIMER0
        msr     cpsr_c, #0x53           /* IRQ on at the core */
        ldr     r5, =CLKCON
1:      ldr     r0, [r5]
        orr     r0, r0, #4              /* IDLE until the next interrupt */
        str     r0, [r5]
        b       1b
        .ltorg

irq_handler:
        stmfd   sp!, {r0-r2}
        ldr     r0, =count
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =UTXH0
        and     r2, r1, #0x3F
        add     r2, r2, #0x30
        str     r2, [r0]
        ldr     r0, =ADCCON             /* one conversion of AIN(count mod 8) */
        and     r2, r1, #7
        mov     r2, r2, lsl #2
        orr     r2, r2, #1
        str     r2, [r0]
        ldr     r0, =I_ISPC
        mov     r1, #BIT_TIMER0
        str     r1, [r0]
        ldmfd   sp!, {r0-r2}
        subs    pc, lr, #4
        .ltorg

        .bss
        .align  2
count:  .space 4
