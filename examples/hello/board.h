/* The few S3C44B0X registers and board facts this program uses, written
 * from the chip's documentation. Extend it for your own drivers. */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define MCLK_HZ 64000000u

/* Clock and power */
#define CLKCON REG(0x01D80004)
#define CLKCON_IDLE (1u << 2) /* CPU stops until an interrupt */

/* UART0 */
#define ULCON0 REG(0x01D00000)
#define UCON0 REG(0x01D00004)
#define UFCON0 REG(0x01D00008)
#define UMCON0 REG(0x01D0000C)
#define UTRSTAT0 REG(0x01D00010)
#define UTRSTAT_RX_READY (1u << 0)
#define UTRSTAT_TX_EMPTY (1u << 1)
#define UTXH0 REG(0x01D00020)
#define URXH0 REG(0x01D00024)
#define UBRDIV0 REG(0x01D00028)

/* Port E: PE1 TxD0, PE2 RxD0 */
#define PCONE REG(0x01D20028)
#define PUPE REG(0x01D20030)

/* PWM timers */
#define TCFG0 REG(0x01D50000)
#define TCFG1 REG(0x01D50004)
#define TCON REG(0x01D50008)
#define TCNTB0 REG(0x01D5000C)
#define TCMPB0 REG(0x01D50010)
#define TCNTB1 REG(0x01D50018)
#define TCMPB1 REG(0x01D5001C)
#define TCON_T0_START (1u << 0)
#define TCON_T0_UPDATE (1u << 1)
#define TCON_T0_RELOAD (1u << 3)
#define TCON_T1_START (1u << 8)
#define TCON_T1_UPDATE (1u << 9)
#define TCON_T1_RELOAD (1u << 11)

/* ADC */
#define ADCCON REG(0x01D40000)
#define ADCPSR REG(0x01D40004)
#define ADCDAT REG(0x01D40008)
#define ADCCON_START (1u << 0)
#define ADCCON_FLAG (1u << 6) /* conversion finished */
#define ADCCON_MUX(ch) ((uint32_t)(ch) << 2)

/* Interrupt controller */
#define INTCON REG(0x01E00000)
#define INTPND REG(0x01E00004)
#define INTMOD REG(0x01E00008)
#define INTMSK REG(0x01E0000C)
#define I_ISPR REG(0x01E00020)
#define I_ISPC REG(0x01E00024)
#define F_ISPR REG(0x01E00038)
#define F_ISPC REG(0x01E0003C)
#define INTCON_NONVECTORED (1u << 2)
#define BIT_TIMER1 (1u << 12)
#define BIT_TIMER0 (1u << 13)
#define BIT_GLOBAL (1u << 26)

/* 7-segment display on bank 1 */
#define SEGS (*(volatile uint8_t*)0x02140000)

void uart0_init(uint32_t baud);
void uart0_putc(char c);
void timers_start(void);
uint32_t adc_read(unsigned channel);

extern volatile uint32_t irq_ticks; /* timer 0, IRQ, 100 per second */
extern volatile uint32_t fiq_ticks; /* timer 1, FIQ, 10 per second */

/* Thumb code (thumb.c), called from ARM code. */
uint32_t thumb_checksum(const uint8_t* data, uint32_t n);

#endif
