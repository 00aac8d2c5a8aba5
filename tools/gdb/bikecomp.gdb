# gdb commands for debugging the firmware on ev40sim:
#   gdb-multiarch -x tools/gdb/bikecomp.gdb build/firmware/bikecomp.elf
#   (gdb) target remote 127.0.0.1:1234
#
# - The image is linked for SDRAM (_image_start) but its start-up code runs
#   from ROM, where it is stored from address 0, until it has copied itself.
#   The ELF's symbols are loaded a second time, moved down to the ROM, so
#   bt, list and break work there too (break *0 or break _start in ROM:
#   'break *(&_start - &_image_start)').
# - After a monitor command that resets the board (reset, reset halt,
#   power-cycle), gdb forgets the registers it read before, so pc shows the
#   reset vector.
python
import gdb
elf = gdb.current_progspace().filename
if elf:
    start = int(gdb.parse_and_eval("(unsigned int)&_image_start"))
    gdb.execute("add-symbol-file %s -o -0x%x" % (elf, start), to_string=True)
end

define hookpost-monitor
  maintenance flush register-cache
end
