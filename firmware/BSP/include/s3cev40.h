// S3CEV40 board: memory map, stacks, handler table, board devices and
// board timing constants.
//
// The address constants are plain macros so that the start-up code (an
// assembler source run through the C preprocessor) shares them.
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "s3c44b0x.h"

// Memory map
#define ROM_START_ADDRESS 0x00000000  // bank 0, 2 MB
#define ROM_END_ADDRESS 0x001FFFFF
#define DEVICES_START 0x01C00000  // SoC registers, banks 1 to 5
#define DEVICES_END 0x0BFFFFFF
#define RAM_START_ADDRESS 0x0C000000  // bank 6, 8 MB SDRAM
#define RAM_END_ADDRESS 0x0C7FFFFF
#define SP_START_ADDRESS 0x10000000  // on-chip memory
#define SP_END_ADDRESS 0x100001FF
#define CACHE_LRU_START 0x10004000
#define CACHE_LRU_END 0x100047FF

// Stack tops (full-descending). The supervisor stack grows down from
// SVCSTACK through USRSTACK (no user or system stack is ever set) into the
// free SDRAM above the image. The exception stacks are 256 bytes each except
// the IRQ stack, which carries every interrupt handler and whatever the
// handlers call: it takes the otherwise unused SDRAM from 0x0C7FF500 up to
// the handler table (2.5 KB).
#define USRSTACK 0x0C7FF000
#define SVCSTACK 0x0C7FF100
#define UNDSTACK 0x0C7FF200
#define ABTSTACK 0x0C7FF300
#define FIQSTACK 0x0C7FF500
#define IRQSTACK 0x0C7FFF00

// RAM handler table: 34 words, each the address of a parameterless handler.
// Entries of interrupt sources lie at 0x20 + 4 * (bit number of the source).
#define ISR_STARTADDRESS 0x0C7FFF00
#define ISR_TABLE_WORDS 34

#ifndef __ASSEMBLER__

#define pISR_RESET (*(volatile uint32*)(ISR_STARTADDRESS + 0x00))
#define pISR_UNDEF (*(volatile uint32*)(ISR_STARTADDRESS + 0x04))
#define pISR_SWI (*(volatile uint32*)(ISR_STARTADDRESS + 0x08))
#define pISR_PABORT (*(volatile uint32*)(ISR_STARTADDRESS + 0x0C))
#define pISR_DABORT (*(volatile uint32*)(ISR_STARTADDRESS + 0x10))
// The word at 0x14 has no use.
#define pISR_IRQ (*(volatile uint32*)(ISR_STARTADDRESS + 0x18))
#define pISR_FIQ (*(volatile uint32*)(ISR_STARTADDRESS + 0x1C))
#define pISR_ADC (*(volatile uint32*)(ISR_STARTADDRESS + 0x20))
#define pISR_RTC (*(volatile uint32*)(ISR_STARTADDRESS + 0x24))
#define pISR_UTXD1 (*(volatile uint32*)(ISR_STARTADDRESS + 0x28))
#define pISR_UTXD0 (*(volatile uint32*)(ISR_STARTADDRESS + 0x2C))
#define pISR_SIO (*(volatile uint32*)(ISR_STARTADDRESS + 0x30))
#define pISR_IIC (*(volatile uint32*)(ISR_STARTADDRESS + 0x34))
#define pISR_URXD1 (*(volatile uint32*)(ISR_STARTADDRESS + 0x38))
#define pISR_URXD0 (*(volatile uint32*)(ISR_STARTADDRESS + 0x3C))
#define pISR_TIMER5 (*(volatile uint32*)(ISR_STARTADDRESS + 0x40))
#define pISR_TIMER4 (*(volatile uint32*)(ISR_STARTADDRESS + 0x44))
#define pISR_TIMER3 (*(volatile uint32*)(ISR_STARTADDRESS + 0x48))
#define pISR_TIMER2 (*(volatile uint32*)(ISR_STARTADDRESS + 0x4C))
#define pISR_TIMER1 (*(volatile uint32*)(ISR_STARTADDRESS + 0x50))
#define pISR_TIMER0 (*(volatile uint32*)(ISR_STARTADDRESS + 0x54))
#define pISR_UERR01 (*(volatile uint32*)(ISR_STARTADDRESS + 0x58))
#define pISR_WDT (*(volatile uint32*)(ISR_STARTADDRESS + 0x5C))
#define pISR_BDMA1 (*(volatile uint32*)(ISR_STARTADDRESS + 0x60))
#define pISR_BDMA0 (*(volatile uint32*)(ISR_STARTADDRESS + 0x64))
#define pISR_ZDMA1 (*(volatile uint32*)(ISR_STARTADDRESS + 0x68))
#define pISR_ZDMA0 (*(volatile uint32*)(ISR_STARTADDRESS + 0x6C))
#define pISR_TICK (*(volatile uint32*)(ISR_STARTADDRESS + 0x70))
#define pISR_PB (*(volatile uint32*)(ISR_STARTADDRESS + 0x74))
#define pISR_ETHERNET (*(volatile uint32*)(ISR_STARTADDRESS + 0x78))
#define pISR_TS (*(volatile uint32*)(ISR_STARTADDRESS + 0x7C))
#define pISR_KEYPAD (*(volatile uint32*)(ISR_STARTADDRESS + 0x80))
#define pISR_USB (*(volatile uint32*)(ISR_STARTADDRESS + 0x84))

// Names of the external-interrupt entries after the SoC's inputs.
#define pISR_EINT0 pISR_USB
#define pISR_EINT1 pISR_KEYPAD
#define pISR_EINT2 pISR_TS
#define pISR_EINT3 pISR_ETHERNET
#define pISR_EINT4567 pISR_PB

// Board names of interrupt sources (equal to the SoC names of the same bits).
constexpr uint32 BIT_USB = BIT_EINT0;
constexpr uint32 BIT_KEYPAD = BIT_EINT1;
constexpr uint32 BIT_TS = BIT_EINT2;
constexpr uint32 BIT_ETHERNET = BIT_EINT3;
constexpr uint32 BIT_PB = BIT_EINT4567;

// Board names of the EXTINTPND bits.
constexpr uint32 BIT_IDE_DMACK = BIT_EINT4;
constexpr uint32 BIT_IDE_INTRQ = BIT_EINT5;
constexpr uint32 BIT_LEFTPB = BIT_EINT6;   // left push button, PG6
constexpr uint32 BIT_RIGHTPB = BIT_EINT7;  // right push button, PG7

// 7-segment display register, bank 1 (8-bit).
#define SEGS (*(volatile uint8*)0x02140000U)

// Keypad, bank 3: four byte-wide rows read at KEYPAD_ADDR plus a row offset.
#define KEYPAD_ADDR ((volatile uint8*)0x06000000U)

// Debounce delays of the board's keys, in milliseconds.
constexpr uint32 KEYPAD_KEYDOWN_DELAY = 30;
constexpr uint32 KEYPAD_KEYUP_DELAY = 100;
constexpr uint32 PB_KEYDOWN_DELAY = 30;
constexpr uint32 PB_KEYUP_DELAY = 100;

// Clocks: 8 MHz crystal, 64 MHz master clock after the PLL.
constexpr uint32 CLKIN = 8000000;
constexpr uint32 MCLK = 64000000;

#endif  // __ASSEMBLER__

#endif  // S3CEV40_H
