/* One region at the origin tools/bench.sh fills in, the stack at its top. */
MEMORY { ram (rwx) : ORIGIN = @ORIGIN@, LENGTH = 1M }
ENTRY(_start)
SECTIONS {
  .text : { *(.text.start) *(.text*) *(.rodata*) } > ram
  .data : { *(.data*) } > ram
  .bss : { __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end = .; } > ram
  __stack_top = @ORIGIN@ + 1M - 16;
}
