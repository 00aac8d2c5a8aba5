/* Drivers: UART0 (polled), two timers (one on IRQ, one on FIQ), the ADC. */
#include "board.h"

#include <stdio.h>

volatile uint32_t irq_ticks;
volatile uint32_t fiq_ticks;

void uart0_init(uint32_t baud) {
  PCONE = (PCONE & ~0x3Cu) | 0x28u; /* PE1 TxD0, PE2 RxD0 */
  PUPE &= ~0x4u;                    /* pull-up on RxD0 */
  UFCON0 = 0;                       /* no FIFO */
  UMCON0 = 0;
  ULCON0 = 0x3;                                     /* 8 data bits, no parity, 1 stop bit */
  UCON0 = 0x5;                                      /* receive and transmit polled */
  UBRDIV0 = (MCLK_HZ + baud * 8) / (baud * 16) - 1; /* nearest divisor */
}

void uart0_putc(char c) {
  while (!(UTRSTAT0 & UTRSTAT_TX_EMPTY)) {
  }
  UTXH0 = (uint8_t)c;
}

/* picolibc's stdout: every byte to UART0, LF sent as CR LF. */
static int put(char c, FILE* f) {
  (void)f;
  if (c == '\n') uart0_putc('\r');
  uart0_putc(c);
  return (unsigned char)c;
}
static FILE uart_stdout = FDEV_SETUP_STREAM(put, NULL, NULL, _FDEV_SETUP_WRITE);
FILE* const stdout = &uart_stdout;
FILE* const stderr = &uart_stdout;

/* Timer clock: 64 MHz / (63 + 1) / 2 = 500 kHz for timers 0 and 1. */
void timers_start(void) {
  TCFG0 = (TCFG0 & ~0xFFu) | 63u;
  TCFG1 = TCFG1 & ~0xFFu; /* divider 1/2 for timers 0 and 1 */
  TCNTB0 = 5000 - 1;      /* 100 Hz */
  TCMPB0 = 0;
  TCNTB1 = 50000 - 1; /* 10 Hz */
  TCMPB1 = 0;
  uint32_t keep = TCON & ~0xF1Fu; /* the other timers' bits stay */
  TCON = keep | TCON_T0_UPDATE | TCON_T1_UPDATE;
  TCON = keep | TCON_T0_START | TCON_T0_RELOAD | TCON_T1_START | TCON_T1_RELOAD;
}

uint32_t adc_read(unsigned channel) {
  ADCPSR = 20; /* conversion clock MCLK / (2 * 21), 16 clocks a conversion */
  ADCCON = ADCCON_MUX(channel & 7) | ADCCON_START;
  while (ADCCON & ADCCON_START) { /* the start bit clears when the conversion begins */
  }
  while (!(ADCCON & ADCCON_FLAG)) {
  }
  return ADCDAT & 0x3FF;
}

/* Called by start.S's IRQ entry (non-vectored mode). */
void irq_dispatch(void) {
  uint32_t pending = I_ISPR;
  if (pending & BIT_TIMER0) {
    irq_ticks++;
    SEGS = (uint8_t) ~(1u << (irq_ticks / 100 % 6)); /* a segment runs round once a second */
  }
  I_ISPC = pending;
}

/* Timer 1 is routed to FIQ (INTMOD): the vector at 0x1C lands here. */
__attribute__((interrupt("FIQ"))) void fiq_handler(void) {
  fiq_ticks++;
  F_ISPC = BIT_TIMER1;
}

/* Exceptions the program never expects. */
void fatal_trap(int what) {
  static const char* const names[] = {"?", "undefined instruction", "SWI", "abort"};
  printf("trap: %s\n", names[what & 3]);
}
