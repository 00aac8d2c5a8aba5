/* Start-up code: exception vectors, clocks and memory controller, the copy
 * of the program from ROM into SDRAM, mode stacks, then main(). It is linked
 * to run from SDRAM but starts from ROM, so everything before the jump into
 * SDRAM is position independent. */
        .syntax unified
        .arm
        .section .vectors, "ax", %progbits
        .global _start
_start:
        b       reset                   /* 0x00 reset */
        ldr     pc, v_undef             /* 0x04 undefined instruction */
        ldr     pc, v_swi               /* 0x08 software interrupt */
        ldr     pc, v_pabort            /* 0x0C prefetch abort */
        ldr     pc, v_dabort            /* 0x10 data abort */
        nop                             /* 0x14 reserved */
        ldr     pc, v_irq               /* 0x18 IRQ (non-vectored mode) */
        ldr     pc, v_fiq               /* 0x1C FIQ */
v_undef:  .word trap_undef
v_swi:    .word trap_swi
v_pabort: .word trap_abort
v_dabort: .word trap_abort
v_irq:    .word irq_entry
v_fiq:    .word fiq_handler

        .equ    WTCON,    0x01D30000
        .equ    INTMSK,   0x01E0000C
        .equ    PLLCON,   0x01D80000
        .equ    CLKCON,   0x01D80004
        .equ    CLKSLOW,  0x01D80008
        .equ    LOCKTIME, 0x01D8000C
        .equ    BWSCON,   0x01C80000

reset:
        ldr     r0, =WTCON              /* watchdog off */
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =INTMSK             /* every interrupt masked */
        ldr     r1, =0x07FFFFFF
        str     r1, [r0]
        ldr     r0, =LOCKTIME
        ldr     r1, =0xFFF
        str     r1, [r0]
        ldr     r0, =PLLCON             /* MCLK 64 MHz from the 8 MHz crystal */
        ldr     r1, =0x38021
        str     r1, [r0]
        ldr     r0, =CLKSLOW
        mov     r1, #8
        str     r1, [r0]
        ldr     r0, =CLKCON             /* every peripheral clock on */
        ldr     r1, =0x7FF8
        str     r1, [r0]

        adr     r0, memconf             /* memory controller, one block */
        ldmia   r0, {r1-r13}
        ldr     r0, =BWSCON
        stmia   r0, {r1-r13}

        adr     r0, _start              /* where we run now */
        ldr     r1, =__image_start
        cmp     r0, r1
        beq     in_sdram                /* already there (--boot ram, debugger load) */
        ldr     r2, =__image_end
copy:   cmp     r1, r2
        ldrcc   r3, [r0], #4
        strcc   r3, [r1], #4
        bcc     copy
        ldr     pc, =in_sdram

in_sdram:
        /* Mode stacks, interrupts off at the core until main enables them. */
        msr     cpsr_c, #0xDB           /* undefined */
        ldr     sp, =__stack_und
        msr     cpsr_c, #0xD7           /* abort */
        ldr     sp, =__stack_abt
        msr     cpsr_c, #0xD1           /* FIQ */
        ldr     sp, =__stack_fiq
        msr     cpsr_c, #0xD2           /* IRQ */
        ldr     sp, =__stack_irq
        msr     cpsr_c, #0xD3           /* supervisor */
        ldr     sp, =__stack_svc

        ldr     r0, =__bss_start        /* zero .bss (and .tbss) */
        ldr     r1, =__bss_end
        mov     r2, #0
zero:   cmp     r0, r1
        strcc   r2, [r0], #4
        bcc     zero

        ldr     r0, =__tls_base         /* picolibc's thread pointer */
        bl      _set_tls

        bl      main
halt:   b       halt

/* IRQ in non-vectored mode: one entry, the C dispatcher finds the source. */
irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      irq_dispatch
        ldmfd   sp!, {r0-r3, r12, pc}^

trap_undef:
        mov     r0, #1
        b       trap
trap_swi:
        mov     r0, #2
        b       trap
trap_abort:
        mov     r0, #3
trap:   msr     cpsr_c, #0xD3
        ldr     sp, =__stack_svc
        bl      fatal_trap
        b       halt

/* BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7: 16-bit SDRAM on
 * bank 6 (8 MB, CAS latency 2), the ROM and the slow board banks. */
        .align  2
memconf:
        .word   0x01000000, 0x00000400, 0x00007FFC, 0x00000000, 0x00007FFC
        .word   0x00000000, 0x00000000, 0x00018000, 0x00000000, 0x0086041B
        .word   0x00000016, 0x00000020, 0x00000000
        .ltorg
