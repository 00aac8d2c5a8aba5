// Real-time clock: BCD registers, date and time, and the tick interrupt.
#include "rtc.h"

#include "bsp_helpers.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {

constexpr uint32 RTCCON_RTCEN = 0x1;  // CPU access to the BCD registers
constexpr uint32 TICNT_ENABLE = 0x80;
constexpr uint32 TICNT_COUNT = 0x7f;

// Write-enable bracket around every access of the BCD registers.
void rtc_open_registers(void) {
  RTCCON = RTCCON | RTCCON_RTCEN;
}

void rtc_close_registers(void) {
  RTCCON = 0;
}

void read_pass(rtc_time_t* t) {
  t->year = bcdToBin(BCDYEAR);
  t->mon = bcdToBin(BCDMON);
  t->mday = bcdToBin(BCDDAY);
  t->wday = bcdToBin(BCDDATE);
  t->hour = bcdToBin(BCDHOUR);
  t->min = bcdToBin(BCDMIN);
  t->sec = bcdToBin(BCDSEC);
}

}  // namespace

extern "C" {

uint32 binToBCD(uint8 i) {
  uint32 bcd = 0;
  for (uint32 j = 0; i != 0; j += 4) {
    bcd |= (uint32)(i % 10) << j;
    i /= 10;
  }
  return bcd;
}

uint8 bcdToBin(uint32 i) {
  uint8 bin = 0;
  for (uint32 j = 1; i != 0; j *= 10) {
    bin = (uint8)(bin + (i & 0xf) * j);
    i >>= 4;
  }
  return bin;
}

void rtc_init(void) {
  TICNT = 0;
  RTCALM = 0;
  RTCRST = 0;
  RTCCON = 1;
  BCDYEAR = 0x13;
  BCDMON = 0x01;
  BCDDAY = 0x01;
  BCDDATE = 0x02;
  BCDHOUR = 0x00;
  BCDMIN = 0x00;
  BCDSEC = 0x00;
  ALMYEAR = 0;
  ALMMON = 0;
  ALMDAY = 0;
  ALMHOUR = 0;
  ALMMIN = 0;
  ALMSEC = 0;
  RTCCON = 0;
}

void rtc_puttime(rtc_time_t* rtc_time) {
  rtc_open_registers();
  BCDYEAR = binToBCD(rtc_time->year);
  BCDMON = binToBCD(rtc_time->mon);
  BCDDAY = binToBCD(rtc_time->mday);
  BCDDATE = binToBCD(rtc_time->wday);
  BCDHOUR = binToBCD(rtc_time->hour);
  BCDMIN = binToBCD(rtc_time->min);
  BCDSEC = binToBCD(rtc_time->sec);
  rtc_close_registers();
}

void rtc_gettime(rtc_time_t* rtc_time) {
  rtc_open_registers();
  read_pass(rtc_time);
  // At a whole minute the other registers may have been read before the
  // carry: read them all again.
  if (rtc_time->sec == 0) {
    read_pass(rtc_time);
  }
  rtc_close_registers();
}

void rtc_open(void (*isr)(void), uint8 tick_count) {
  pISR_TICK = isr_address(isr);
  I_ISPC = BIT_TICK;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TICK);
  TICNT = TICNT_ENABLE | (tick_count & TICNT_COUNT);
}

void rtc_close(void) {
  TICNT = 0;
  INTMSK = INTMSK | BIT_TICK;
  pISR_TICK = isr_address(isr_TICK_dummy);
}

}  // extern "C"
