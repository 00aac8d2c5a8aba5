// AT24C04 serial EEPROM driver, built on the IIC primitives.
//
// Write phases use DEVICE_ADDR | (page << 1) | WRITE (0xa0 block 0, 0xa2
// block 1); read phases always use DEVICE_ADDR | READ (0xa1): they read from
// the address the device's counter took from the preceding write phase, and
// a sequential read runs on across the block boundary. Every transaction
// ends with iic_stop(5), a write then waits its margin as well; there is no
// acknowledge polling and no read-back.
#include "at24c04.h"

#include "iic.h"
#include "timers.h"

namespace {

constexpr uint16 BLOCK_SIZE = 256;
constexpr uint16 WRITE_PAGE = 16;

uint8 page_of(uint16 addr) {
  return (uint8)((addr & 0x100) >> 8);
}

// End of a write: the STOP and 5 ms, then the margin that outlasts the
// part's write cycle (see at24c04.h).
void write_stop(void) {
  iic_stop(AT24C04_STOP_DELAY_MS);
  sw_delay_100us(AT24C04_WRITE_MARGIN_100US);
}

// Block 0 then block 1, in write pages of 16; `buffer` NULL writes zeros.
void write_all(const uint8* buffer) {
  for (uint8 page = 0; page < 2; page++) {
    for (uint16 word = 0; word < BLOCK_SIZE; word += WRITE_PAGE) {
      iic_start(IIC_Tx, DEVICE_ADDR | (uint8)(page << 1) | WRITE);
      iic_putByte((uint8)word);
      for (uint16 i = 0; i < WRITE_PAGE; i++) {
        iic_putByte(buffer ? *buffer++ : 0x00);
      }
      write_stop();
    }
  }
}

}  // namespace

extern "C" {

void at24c04_bytewrite(uint16 addr, uint8 data) {
  uint8 page = page_of(addr);
  iic_start(IIC_Tx, DEVICE_ADDR | (uint8)(page << 1) | WRITE);
  iic_putByte((uint8)(addr & 0xff));
  iic_putByte(data);
  write_stop();
}

void at24c04_byteread(uint16 addr, uint8* data) {
  uint8 page = page_of(addr);
  iic_start(IIC_Tx, DEVICE_ADDR | (uint8)(page << 1) | WRITE);
  iic_putByte((uint8)(addr & 0xff));
  iic_start(IIC_Rx, DEVICE_ADDR | READ);
  *data = iic_getByte(NO_RxACK);
  iic_stop(AT24C04_STOP_DELAY_MS);
}

void at24c04_clear(void) {
  write_all(NULL);
}

void at24c04_store(uint8* buffer) {
  write_all(buffer);
}

void at24c04_load(uint8* buffer) {
  iic_start(IIC_Tx, DEVICE_ADDR | WRITE);
  iic_putByte(0);
  iic_start(IIC_Rx, DEVICE_ADDR | READ);
  for (uint16 i = 0; i < AT24C04_DEPTH - 1; i++) {
    buffer[i] = iic_getByte(RxACK);
  }
  buffer[AT24C04_DEPTH - 1] = iic_getByte(NO_RxACK);
  iic_stop(AT24C04_STOP_DELAY_MS);
}

void at24c04_pagewrite(uint16 addr, const uint8* data, uint16 len) {
  uint8 page = page_of(addr);
  iic_start(IIC_Tx, DEVICE_ADDR | (uint8)(page << 1) | WRITE);
  iic_putByte((uint8)(addr & 0xff));
  for (uint16 i = 0; i < len; i++) iic_putByte(data[i]);
  write_stop();
}

void at24c04_read(uint16 addr, uint8* data, uint16 len) {
  if (len == 0) return;
  uint8 page = page_of(addr);
  iic_start(IIC_Tx, DEVICE_ADDR | (uint8)(page << 1) | WRITE);
  iic_putByte((uint8)(addr & 0xff));
  iic_start(IIC_Rx, DEVICE_ADDR | READ);
  for (uint16 i = 0; i + 1 < len; i++) data[i] = iic_getByte(RxACK);
  data[len - 1] = iic_getByte(NO_RxACK);
  iic_stop(AT24C04_STOP_DELAY_MS);
}

}  // extern "C"
