/* The program runs from SDRAM and is stored in ROM from address 0: start.S
 * copies it into SDRAM at reset (with --boot ram the emulator, like a
 * debugger, has already put it there). */
ENTRY(_start)

MEMORY
{
  rom   (rx)  : ORIGIN = 0x00000000, LENGTH = 2M
  sdram (rwx) : ORIGIN = 0x0C000000, LENGTH = 8M
}

/* Mode stacks at the top of SDRAM. */
__stack_svc = ORIGIN(sdram) + LENGTH(sdram);
__stack_irq = __stack_svc - 0x4000;
__stack_fiq = __stack_irq - 0x1000;
__stack_abt = __stack_fiq - 0x1000;
__stack_und = __stack_abt - 0x1000;

SECTIONS
{
  .text : {
    __image_start = .;
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } >sdram AT>rom

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } >sdram AT>rom

  .data : ALIGN(4) {
    *(.data .data.*)
    . = ALIGN(4);
  } >sdram AT>rom

  /* Thread-local data of picolibc (errno): one thread, initialised by the
   * copy like .data. */
  .tdata : ALIGN(8) {
    __tls_base = .;
    *(.tdata .tdata.*)
    . = ALIGN(4);
  } >sdram AT>rom
  __image_end = .;

  .tbss (NOLOAD) : { *(.tbss .tbss.*) } >sdram
  __bss_start = ADDR(.tbss);
  .tbss_space (NOLOAD) : { . = ADDR(.tbss) + SIZEOF(.tbss); } >sdram
  .bss (NOLOAD) : ALIGN(4) {
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } >sdram

  __arm32_tls_tcb_offset = 8;
  /DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
