// Timers 0 and 3 of the PWM timer block and the system's delays.
//
// - Software delays: a busy loop whose rate timers_init measures once on
//   timer 3. They touch no timer, so they may run while timer 3 is in use.
// - Timer 3: hardware delays, a stopwatch and a one-shot time-out, both in
//   ticks of 0.1 ms (10 kHz), 65 535 ticks (6.5535 s) at most.
// - Timer 0: an interrupt source at a rate in ticks per second, or after or
//   every so many milliseconds.
//
// Timer 3 serves one use at a time: each start reprograms it completely.
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

// Modes of timer0_open_ms.
constexpr uint8 TIMER_ONE_SHOT = 0;
constexpr uint8 TIMER_INTERVAL = 1;

extern "C" {

// Clears the configuration of all six timers, then calibrates the delay loop.
void timers_init(void);

// Busy-wait about n ms / n s (after timers_init); 0 returns at once.
// sw_delay_s waits second by second, so any n gives n seconds.
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);
// Busy-wait about n x 0.1 ms (after timers_init); 0 returns at once.
void sw_delay_100us(uint16 n);

// Wait n x 1 ms or n x 1 s on timer 3; n = 0 returns at once and writes no
// register.
void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);

// Stopwatch: timer3_stop returns the 0.1 ms ticks since timer3_start,
// 0..65535; after 6.5535 s it returns 0xffff (timer3_timeout then says 1).
void timer3_start(void);
uint16 timer3_stop(void);

// One-shot time-out of n ticks of 0.1 ms; timer3_timeout returns 1 once it
// has run out. n = 0 is a time-out that has run out at once.
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

// Runs isr tps times per second (1..65535). tps = 0 is no rate: nothing is
// written and an open timer 0 stays as it is. The handler acknowledges
// BIT_TIMER0 in I_ISPC itself.
void timer0_open_tick(void (*isr)(void), uint16 tps);
// Runs isr once after ms ms (TIMER_ONE_SHOT) or every ms ms (TIMER_INTERVAL;
// any other non-zero mode repeats too). The count holds 16 bits of 0.1 ms:
// ms above 6553 is cut to the longest period, 6.5535 s.
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
// Stops timer 0, masks it and puts the fallback handler back.
void timer0_close(void);

}  // extern "C"

#endif  // TIMERS_H
