// Timers 0 and 3 and the calibrated software delays.
#include "timers.h"

#include "bsp_helpers.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {

// Calibration of the busy loop: iterations per second, per millisecond and
// per 0.1 ms.
uint32 loop_s;
uint32 loop_ms;
uint32 loop_100us;

constexpr uint32 CALIBRATION_LOOPS = 1000000;
// 1,000,000 iterations in t ticks of 0.1 ms: 10^6 / (t * 10^-4 s) per second.
constexpr uint64 CALIBRATION_DIVIDEND = 10000000000ull;

// The manual-update bit of all six timers at once.
constexpr uint32 TCON_ALL_UPDATE = (TCON_UPDATE << TCON_TIMER0_SHIFT) | (TCON_UPDATE << TCON_TIMER1_SHIFT) |
                                   (TCON_UPDATE << TCON_TIMER2_SHIFT) | (TCON_UPDATE << TCON_TIMER3_SHIFT) |
                                   (TCON_UPDATE << TCON_TIMER4_SHIFT) | (TCON_UPDATE << TCON_TIMER5_SHIFT);
static_assert(TCON_ALL_UPDATE == 0x02222202, "TCON update bits");

// The one busy loop of the module: one decrement and one test of a
// memory-held counter per iteration. Calibration and delays run this same
// code, so the measured rate applies to the delays.
__attribute__((noinline)) void busy_loop(uint32 count) {
  volatile uint32 i = count;
  while (i != 0) {
    i = i - 1;
  }
}

// Start sequence: manual update, then start, each a read-modify-write of the
// timer's TCON field; `reload` is TCON_RELOAD or 0.
void start_sequence(unsigned shift, uint32 reload) {
  set_field(TCON, shift, TCON_FIELD, TCON_UPDATE | reload);
  set_field(TCON, shift, TCON_FIELD, TCON_START | reload);
}

void timer3_configure(uint32 prescaler, uint32 divider, uint32 count) {
  set_field(TCFG0, TCFG0_PRESCALER23_SHIFT, TCFG0_PRESCALER_MASK, prescaler);
  set_field(TCFG1, TCFG1_MUX3_SHIFT, TCFG1_MUX_MASK, divider);
  TCNTB3 = count;
  start_sequence(TCON_TIMER3_SHIFT, 0);
}

// One pass of a hardware delay: wait for the count to be loaded, then to run out.
void timer3_pass(uint32 prescaler, uint32 divider, uint32 count) {
  timer3_configure(prescaler, divider, count);
  while (TCNTO3 == 0) {
  }
  while (TCNTO3 != 0) {
  }
}

void timer0_install(void (*isr)(void)) {
  pISR_TIMER0 = isr_address(isr);
  I_ISPC = BIT_TIMER0;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TIMER0);
}

void timer0_configure(uint32 prescaler, uint32 divider, uint32 count) {
  set_field(TCFG0, TCFG0_PRESCALER01_SHIFT, TCFG0_PRESCALER_MASK, prescaler);
  set_field(TCFG1, TCFG1_MUX0_SHIFT, TCFG1_MUX_MASK, divider);
  TCNTB0 = count;
}

void sw_delay_init(void) {
  timer3_start();
  busy_loop(CALIBRATION_LOOPS);
  uint32 t = timer3_stop();
  // A reading of 0 (the loop under one tick) counts as one tick rather
  // than dividing by zero.
  if (t == 0) {
    t = 1;
  }
  loop_s = (uint32)(CALIBRATION_DIVIDEND / t);
  loop_ms = loop_s / 1000;
  loop_100us = loop_s / 10000;
}

}  // namespace

extern "C" {

void timers_init(void) {
  TCFG0 = 0;
  TCFG1 = 0;
  TCNTB0 = 0;
  TCNTB1 = 0;
  TCNTB2 = 0;
  TCNTB3 = 0;
  TCNTB4 = 0;
  TCNTB5 = 0;
  TCMPB0 = 0;
  TCMPB1 = 0;
  TCMPB2 = 0;
  TCMPB3 = 0;
  TCMPB4 = 0;
  TCON = TCON_ALL_UPDATE;
  TCON = 0;
  sw_delay_init();
}

void sw_delay_ms(uint16 n) {
  busy_loop(n * loop_ms);
}

void sw_delay_100us(uint16 n) {
  busy_loop(n * loop_100us);
}

void sw_delay_s(uint16 n) {
  // n x loop_s overflows 32 bits from about 2900 s on: count second by second.
  for (; n != 0; --n) {
    busy_loop(loop_s);
  }
}

void timer3_delay_ms(uint16 n) {
  for (; n != 0; --n) {
    timer3_pass(0, TCFG1_DIV_2, 32000);  // 32 MHz: 1 ms
  }
}

void timer3_delay_s(uint16 n) {
  for (; n != 0; --n) {
    timer3_pass(0x3f, TCFG1_DIV_32, 31250);  // 31 250 Hz: 1 s
  }
}

void timer3_start(void) {
  timer3_configure(0xc7, TCFG1_DIV_32, 0xffff);  // 10 kHz
  while (TCNTO3 == 0) {
  }
}

uint16 timer3_stop(void) {
  TCON = TCON & ~(TCON_START << TCON_TIMER3_SHIFT);
  return (uint16)(0xffff - (TCNTO3 & 0xffff));
}

void timer3_start_timeout(uint16 n) {
  timer3_configure(0xc7, TCFG1_DIV_32, n);
  // A count of 0 never reads non-zero: that time-out has run out at once.
  if (n == 0) {
    return;
  }
  while (TCNTO3 == 0) {
  }
}

uint16 timer3_timeout(void) {
  return TCNTO3 == 0 ? 1 : 0;
}

void timer0_open_tick(void (*isr)(void), uint16 tps) {
  if (tps == 0) {
    return;  // no rate: nothing to start
  }
  timer0_install(isr);
  if (tps <= 10) {
    timer0_configure(0x31, TCFG1_DIV_32, 40000u / tps);  // 40 kHz
  } else if (tps <= 100) {
    timer0_configure(4, TCFG1_DIV_32, 400000u / tps);  // 400 kHz
  } else if (tps <= 1000) {
    timer0_configure(1, TCFG1_DIV_8, 4000000u / tps);  // 4 MHz
  } else {
    timer0_configure(0, TCFG1_DIV_2, 32000000u / tps);  // 32 MHz
  }
  start_sequence(TCON_TIMER0_SHIFT, TCON_RELOAD);
}

void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode) {
  timer0_install(isr);
  const uint32 count = ms > 6553 ? 0xffff : ms * 10u;
  timer0_configure(0xc7, TCFG1_DIV_32, count);  // 10 kHz
  start_sequence(TCON_TIMER0_SHIFT, mode != TIMER_ONE_SHOT ? TCON_RELOAD : 0);
}

void timer0_close(void) {
  TCNTB0 = 0;
  TCMPB0 = 0;
  start_sequence(TCON_TIMER0_SHIFT, 0);  // the zero count loaded, one-shot: idle at 0
  INTMSK = INTMSK | BIT_TIMER0;
  pISR_TIMER0 = isr_address(isr_TIMER0_dummy);
}

}  // extern "C"
