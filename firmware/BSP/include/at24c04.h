// AT24C04 serial EEPROM on the IIC bus: 512 bytes, seen as two blocks of
// 256. Bit 8 of a byte address (`page`) selects the block and goes into the
// device address byte of the write phase; bits 7..0 are the word address.
// Address bits above bit 8 are ignored (512 acts as 0).
//
// Every operation is one or more complete IIC transactions, each ending with
// a STOP and a wait: 5 ms after a read, and after a write the EEPROM's write
// cycle (5 ms at most) plus a margin of 0.6 ms, since a part still
// programming ignores the next START. Nothing is checked or reported; a transaction the bus could
// not carry reads as 0xff (see iic.h). iic_init and timers_init must have run.
#ifndef AT24C04_H
#define AT24C04_H

#include "common_types.h"

constexpr uint16 AT24C04_WIDTH = 8;    // bits per word
constexpr uint16 AT24C04_DEPTH = 512;  // words

// Device address byte: DEVICE_ADDR | (page << 1) | WRITE or READ.
constexpr uint8 DEVICE_ADDR = 0xa0;
constexpr uint8 WRITE = 0;
constexpr uint8 READ = 1;

// Wait after every STOP, ms.
constexpr uint16 AT24C04_STOP_DELAY_MS = 5;
// Further wait after the 5 ms that follow the STOP of a write, in 0.1 ms:
// the part's write cycle lasts up to 5 ms and the software delay's rate is
// truncated, so 5 ms alone can end before the cycle does; 0.6 ms more also
// covers a part 10 % slower than its rating.
constexpr uint16 AT24C04_WRITE_MARGIN_100US = 6;

extern "C" {

void at24c04_bytewrite(uint16 addr, uint8 data);
void at24c04_byteread(uint16 addr, uint8* data);
// Writes 0x00 to all 512 bytes.
void at24c04_clear(void);
// Writes buffer[0..511] to bytes 0..511 (32 write pages of 16 bytes).
void at24c04_store(uint8* buffer);
// Reads bytes 0..511 into buffer[0..511] (one sequential read).
void at24c04_load(uint8* buffer);
// Writes data[0..len-1] from `addr` on as one page write (one write cycle).
// The bytes must lie in one 16-byte write page: the part wraps within it.
void at24c04_pagewrite(uint16 addr, const uint8* data, uint16 len);
// Reads len bytes from `addr` on into data[0..len-1] (one sequential read).
void at24c04_read(uint16 addr, uint8* data, uint16 len);

}  // extern "C"

#endif  // AT24C04_H
