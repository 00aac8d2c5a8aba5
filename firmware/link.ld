/*
 * bikecomp image: runs from SDRAM at 0x0C100000 and is stored from ROM
 * address 0, the start-up module first. Every section's ROM address is its
 * run address minus _image_start, so the reset code copies the image with
 * one straight loop from ROM 0 to _image_start.._image_end.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(main)

_image_start = 0x0C100000;

SECTIONS
{
  . = _image_start;

  .text : AT(ADDR(.text) - _image_start)
  {
    KEEP(*(.vectors))
    *(.text.startup .text.startup.*)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }

  .rodata ALIGN(4) : AT(ADDR(.rodata) - _image_start)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
  }

  .data ALIGN(4) : AT(ADDR(.data) - _image_start)
  {
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
  }

  /* Firmware objects are constant- or zero-initialised: nothing may need a
   * constructor (or register a destructor) before main. */
  .init_array ALIGN(4) : AT(ADDR(.init_array) - _image_start)
  {
    KEEP(*(.preinit_array .preinit_array.*))
    KEEP(*(.init_array .init_array.*))
    KEEP(*(.ctors .ctors.*))
    KEEP(*(.fini_array .fini_array.*))
    KEEP(*(.dtors .dtors.*))
  }
  ASSERT(SIZEOF(.init_array) == 0,
         "static constructors or destructors found (.init_array/.ctors): firmware objects must be constant- or zero-initialised")

  /* Uninitialised data: inside the copied range, zeroed by the start-up
   * code after the copy. */
  .bss ALIGN(4) (NOLOAD) :
  {
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  }

  . = ALIGN(4);
  _image_end = .;
  end = .;

  ASSERT(_image_end <= 0x0C7FE000, "image too large: it would reach the stacks")
  ASSERT(_image_end - _image_start <= 0x00200000, "image larger than the 2 MB ROM")

  /* No unwinding tables: the firmware is built without exceptions. */
  /DISCARD/ :
  {
    *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    *(.eh_frame .eh_frame_hdr)
    *(.init .fini .jcr)
    *(.note.GNU-stack .comment .gnu.attributes)
  }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macro 0 : { *(.debug_macro) }
}
