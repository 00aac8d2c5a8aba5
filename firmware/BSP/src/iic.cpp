// IIC bus master: the S3C44B0X IIC controller as the only master on the bus.
//
// IICCON  bit 7 acknowledge generation, bit 6 clock source (0: MCLK/16),
//         bit 5 interrupt enable, bit 4 interrupt pending (set by the
//         controller after each byte and its acknowledge cycle; writing 0
//         lets it go on), bits 3..0 clock value (bus = MCLK/16/(value + 1)).
// IICSTAT bits 7..6 mode (2 master receive, 3 master transmit), bit 5
//         START (1) / STOP (0) on write, busy on read, bit 4 output enable.
//
// A wait for the pending flag that runs out marks the transaction as failed;
// the remaining steps of that transaction then skip the bus, and iic_stop
// puts the controller back to idle (see iic.h).
#include "iic.h"

#include "s3c44b0x.h"
#include "timers.h"

namespace {

constexpr unsigned IICCON_ACK_SHIFT = 7;
constexpr uint32 IICCON_ACK_EN = 1u << IICCON_ACK_SHIFT;
constexpr uint32 IICCON_INT_EN = 1u << 5;
constexpr uint32 IICCON_PEND = 1u << 4;
constexpr uint32 IICCON_CLOCK_15 = 0xf;  // clock value 15: MCLK/16/16 = 250 kHz
constexpr unsigned IICSTAT_MODE_SHIFT = 6;
constexpr uint32 IICSTAT_START = 1u << 5;
constexpr uint32 IICSTAT_TXRX_EN = 1u << 4;
static_assert((IICCON_ACK_EN | IICCON_INT_EN | IICCON_CLOCK_15) == 0xaf, "IICCON at start-up");

// Set when a wait for the pending flag ran out; cleared by iic_stop.
boolean failed = FALSE;

// Busy-waits for the pending flag, at most IIC_WAIT_POLLS reads.
void wait_pending(void) {
  for (uint32 n = IIC_WAIT_POLLS; n != 0; n--) {
    if (IICCON & IICCON_PEND) return;
  }
  failed = TRUE;
}

}  // namespace

extern "C" {

void iic_init(void) {
  failed = FALSE;
  IICADD = 0;
  IICCON = IICCON_ACK_EN | IICCON_INT_EN | IICCON_CLOCK_15;  // MCLK/16, pending clear: 0xaf
  IICSTAT = IICSTAT_TXRX_EN;                                 // output enabled, mode field 0
}

void iic_start(uint8 mode, uint8 byte) {
  if (failed) return;
  IICDS = byte;
  // mode, START, output enable: 0xf0 (Tx) or 0xb0 (Rx)
  IICSTAT = ((uint32)mode << IICSTAT_MODE_SHIFT) | IICSTAT_START | IICSTAT_TXRX_EN;
  IICCON = IICCON & ~IICCON_PEND;
  wait_pending();
}

void iic_putByte(uint8 byte) {
  if (failed) return;
  IICDS = byte;
  IICCON = IICCON & ~IICCON_PEND;
  wait_pending();
}

uint8 iic_getByte(uint8 ack) {
  if (failed) return 0xff;
  IICCON = IICCON & ~IICCON_ACK_EN;                     // acknowledge generation off ...
  IICCON = IICCON | ((uint32)ack << IICCON_ACK_SHIFT);  // ... and on again for RxACK
  IICCON = IICCON & ~IICCON_PEND;                       // clock the byte in
  wait_pending();
  if (failed) return 0xff;
  return (uint8)(IICDS & 0xff);
}

void iic_stop(uint16 ms) {
  IICSTAT = IICSTAT & ~IICSTAT_START;  // STOP; mode and output enable kept
  IICCON = IICCON & ~IICCON_PEND;      // let the STOP go out
  if (failed) {
    // A byte or a STOP may still hang in the controller: switching the
    // serial output off abandons it, and the controller is idle again.
    IICSTAT = 0;
    IICSTAT = IICSTAT_TXRX_EN;
    failed = FALSE;
  }
  sw_delay_ms(ms);
}

}  // extern "C"
