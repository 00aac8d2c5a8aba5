// IIC bus master on the S3C44B0X IIC controller.
//
// Five primitives from which a client builds whole bus transactions:
//
//   iic_start(IIC_Tx, address byte); iic_putByte(...) ...
//   [iic_start(IIC_Rx, address byte); iic_getByte(RxACK) ... iic_getByte(NO_RxACK)]
//   iic_stop(ms)
//
// The address byte carries the 7-bit device address in bits 7..1 and the
// read (1) or write (0) bit in bit 0. The driver polls the controller's
// interrupt-pending flag; it installs no handler and never unmasks BIT_IIC.
//
// Every wait for the pending flag is bounded (IIC_WAIT_POLLS reads of IICCON,
// far more than one byte and its acknowledge take at the bus rate iic_init
// sets). When a wait runs out, the rest of that transaction is skipped:
// iic_putByte sends nothing, iic_getByte returns 0xff (what a released bus
// reads), and iic_stop sends the STOP, abandons the transfer in the
// controller and leaves it idle for the next transaction. No caller has to
// check anything, and nothing waits forever on a faulty bus.
#ifndef IIC_H
#define IIC_H

#include "common_types.h"

// iic_start modes (the IICSTAT mode field).
constexpr uint8 IIC_Rx = 2;  // master receive
constexpr uint8 IIC_Tx = 3;  // master transmit

// iic_getByte: acknowledge the received byte (more follow) or not (last one).
constexpr uint8 RxACK = 1;
constexpr uint8 NO_RxACK = 0;

// Reads of IICCON before a wait for the pending flag gives up. A byte with
// its acknowledge takes 9 x 256 = 2304 MCLK cycles at the rate iic_init sets
// (MCLK/16/16, 250 kHz at 64 MHz) and one poll at least 5 cycles, so the
// bound is over 40 byte times whatever the clock; from SDRAM a poll takes
// about 21 cycles, and a given-up wait about 6.7 ms at 64 MHz.
constexpr uint32 IIC_WAIT_POLLS = 20000;

extern "C" {

void iic_init(void);
void iic_start(uint8 mode, uint8 byte);
void iic_putByte(uint8 byte);
uint8 iic_getByte(uint8 ack);
void iic_stop(uint16 ms);

}  // extern "C"

#endif  // IIC_H
