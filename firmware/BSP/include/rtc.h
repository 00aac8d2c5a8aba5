// The SoC's real-time clock: date and time in plain numbers, and the
// periodic tick interrupt.
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

// Date and time of day, plain numbers (not BCD). No field is range-checked.
struct rtc_time_t {
  uint8 sec;   // 0..59
  uint8 min;   // 0..59
  uint8 hour;  // 0..23
  uint8 mday;  // day of the month, 1..31
  uint8 wday;  // day of the week, 1..7
  uint8 mon;   // 1..12
  uint8 year;  // two digits, 0..99
};

extern "C" {

// Plain number to BCD, one digit per decimal digit (255 -> 0x255).
uint32 binToBCD(uint8 i);
// BCD to plain number: every nibble of the word counts with its face value
// and the sum wraps at 8 bits (0x1a -> 20, 0x300 -> 44).
uint8 bcdToBin(uint32 i);

// Alarm and tick off, clock set to 13-01-01 (day of week 2) 00:00:00.
void rtc_init(void);
void rtc_puttime(rtc_time_t* rtc_time);
// A reading at a whole minute (seconds 0) is taken twice, so that a carry
// between the registers cannot give a mixed time.
void rtc_gettime(rtc_time_t* rtc_time);

// Installs isr on the tick interrupt, every (tick_count & 0x7f) + 1 / 128 s.
// The handler acknowledges BIT_TICK in I_ISPC itself.
void rtc_open(void (*isr)(void), uint8 tick_count);
// Stops the tick, masks it and puts the fallback handler back.
void rtc_close(void);

}  // extern "C"

#endif  // RTC_H
