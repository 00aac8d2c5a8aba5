/* Small test programs: code and constants in ROM from address 0, data in
 * SDRAM (the start-up code sets the memory controller up first). */
ENTRY(_start)
MEMORY
{
  rom   (rx) : ORIGIN = 0x00000000, LENGTH = 2M
  sdram (rw) : ORIGIN = 0x0C000000, LENGTH = 8M
}
SECTIONS
{
  .text : { KEEP(*(.vectors)) *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } >rom
  .bss (NOLOAD) : ALIGN(16) { *(.bss .bss.* COMMON) . = ALIGN(4); } >sdram
  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note.GNU-stack) }
}
