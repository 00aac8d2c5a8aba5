// S3C44B0X real-time clock.
//
// Window 0x01D70040, 0x50 bytes: RTCCON, RTCALM, the alarm time ALMSEC ..
// ALMYEAR, RTCRST, the BCD time BCDSEC .. BCDYEAR and TICNT. The registers
// carry their value in bits 7..0 and take any access width.
// Interrupt lines: irq::kTick (the periodic tick) and irq::kRtc (the alarm),
// edge requests.
//
// Time base: a 32.768 kHz crystal divided down; the model keeps its phase as
// `phase_` (the time of a whole second of the divider). Every whole second
// of that phase the BCD counters advance by one second, and the 128 Hz tick
// clock has its edges every 1/128 s of the same phase.
//
// Register names follow this board's firmware: BCDDAY (0x7C) is the day of
// the month (1..31) and BCDDATE (0x80) the day of the week (1..7); ALMDAY is
// the alarm's day of the month.
//
// Counting: BCD with the carries of a calendar: seconds and minutes 00..59,
// hours 00..23, day of month 1..28/29/30/31 by month, day of week 1..7,
// month 1..12, year 00..99 (a two-digit year divisible by 4, 00 included,
// is a leap year). A counter written out of its range (say seconds 0x75)
// counts on in BCD and wraps to its first value at the next carry past its
// limit.
//
// RTCCON bit 0 (RTCEN) gates the CPU's access to the BCD time and alarm time
// registers: while it is 0, their reads give 0 and writes are ignored. The
// clock keeps counting either way. RTCALM, RTCRST and TICNT are always open.
// RTCCON bit 3 (CLKRST) written 1 restarts the divider: the next second
// carry comes one second later. Bits 1 and 2 (test modes) are stored only.
// RTCRST: writing it with bit 3 set rounds the seconds once: at or above
// the boundary of bits 2..0 (3 = 30 s, 4 = 40 s, 5 = 50 s) the seconds go
// to 0 with a carry into the minutes, below it to 0 without; the divider
// restarts too. Other boundary values do nothing.
//
// Tick: TICNT bit 7 enables it, bits 6..0 are the count n. The tick counter
// is loaded with n when TICNT is written and counts 128 Hz edges; the edge
// that finds it at 0 requests the interrupt and reloads it. So the first
// tick comes between n/128 and (n+1)/128 s after the write, then one every
// (n + 1)/128 s.
// Alarm: RTCALM bit 6 enables it, bits 5..0 select which of year, month,
// day, hour, minute, second (bit 5 .. bit 0) must match. At each second
// carry, if the alarm is enabled, at least one field is selected and every
// selected field equals its alarm register, the alarm is requested.
//
// Power: the RTC runs from the board's backup battery. reset() (board reset
// and power cycle alike) turns the tick, the alarm and the register gate off
// (RTCCON, RTCALM, RTCRST, TICNT to 0) but keeps the date, time, alarm time
// and divider phase, which go on counting. The clock starts, when the model
// is built, at 2000-01-01 00:00:00, day of week 6 (BCDYEAR 0x00, BCDMON
// 0x01, BCDDAY 0x01, BCDDATE 0x06), divider phase 0.
//
// Left out: the test modes of RTCCON, the power-off wake-up by the alarm.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"
#include "core/down_counter.h"
#include "core/scheduler.h"

namespace ev40 {

class Rtc final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D70040;
  static constexpr uint32_t kSize = 0x50;
  static constexpr Picos kTickEdge = kPsPerSecond / 128;

  // Time fields in BCD, in register order from seconds to years.
  enum Field : unsigned { kSec = 0, kMin, kHour, kDay, kWeekday, kMon, kYear, kFields };
  using Bcd = std::array<uint8_t, kFields>;

  // Every register holds its value in bits 7..0. The alarm time is kept
  // across a reset, as the date and time are.
  enum Reg : unsigned {
    RTCCON,
    RTCALM,
    ALMSEC,
    ALMMIN,
    ALMHOUR,
    ALMDAY,
    ALMMON,
    ALMYEAR,
    RTCRST,
    BCDSEC,
    BCDMIN,
    BCDHOUR,
    BCDDAY,
    BCDDATE,
    BCDMON,
    BCDYEAR,
    TICNT,
  };
  static constexpr RegDef kRegs[] = {
      RegDef(RTCCON, "RTCCON", 0x00).mask(0x0F).low_byte(),
      RegDef(RTCALM, "RTCALM", 0x10).mask(0x7F).low_byte(),
      RegDef(ALMSEC, "ALMSEC", 0x14).mask(0x7F).low_byte().kept().of_unit(kSec),
      RegDef(ALMMIN, "ALMMIN", 0x18).mask(0x7F).low_byte().kept().of_unit(kMin),
      RegDef(ALMHOUR, "ALMHOUR", 0x1C).mask(0x3F).low_byte().kept().of_unit(kHour),
      RegDef(ALMDAY, "ALMDAY", 0x20).mask(0x3F).low_byte().kept().of_unit(kDay),
      RegDef(ALMMON, "ALMMON", 0x24).mask(0x1F).low_byte().kept().of_unit(kMon),
      RegDef(ALMYEAR, "ALMYEAR", 0x28).mask(0xFF).low_byte().kept().of_unit(kYear),
      RegDef(RTCRST, "RTCRST", 0x2C).mask(0x0F).low_byte(),
      RegDef(BCDSEC, "BCDSEC", 0x30).mask(0x7F).low_byte().of_unit(kSec),
      RegDef(BCDMIN, "BCDMIN", 0x34).mask(0x7F).low_byte().of_unit(kMin),
      RegDef(BCDHOUR, "BCDHOUR", 0x38).mask(0x3F).low_byte().of_unit(kHour),
      RegDef(BCDDAY, "BCDDAY", 0x3C).mask(0x3F).low_byte().of_unit(kDay),
      RegDef(BCDDATE, "BCDDATE", 0x40).mask(0x07).low_byte().of_unit(kWeekday),
      RegDef(BCDMON, "BCDMON", 0x44).mask(0x1F).low_byte().of_unit(kMon),
      RegDef(BCDYEAR, "BCDYEAR", 0x48).mask(0xFF).low_byte().of_unit(kYear),
      RegDef(TICNT, "TICNT", 0x4C).mask(0xFF).low_byte(),
  };
  static_assert(ids_unique(kRegs));

  static constexpr ev40::Field RTCCON_RTCEN{0};   // time and alarm registers open to the CPU
  static constexpr ev40::Field RTCCON_CLKRST{3};  // restart the 1 Hz divider
  static constexpr ev40::Field RTCALM_ALMEN{6};
  static constexpr ev40::Field RTCALM_FIELDS{0, 6};  // per field: sec, min, hour, day, mon, year
  static constexpr ev40::Field RTCRST_SRSTEN{3};
  static constexpr ev40::Field RTCRST_SECCR{0, 3};
  static constexpr ev40::Field TICNT_ENABLE{7};
  static constexpr ev40::Field TICNT_COUNT{0, 7};

  Rtc(Scheduler& sched, IrqSink& irq);
  ~Rtc() override;

  uint64_t stable_until(const RegDef& reg) const override;

  // The BCD time now (no gate), for tests and front ends.
  Bcd time() const { return time_; }

  // One BCD second step of `t` with all carries (exposed for tests).
  static void advance_second(Bcd& t);

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  bool open() const { return RTCCON_RTCEN.in(stored(RTCCON)); }
  void schedule_second();
  void on_second(Picos when);
  void on_tick(Picos when);
  void load_tick_counter();
  void round_second(uint8_t boundary);
  void restart_divider();
  bool alarm_matches() const;
  void request(unsigned source);

  Scheduler& sched_;
  IrqSink& irq_;
  Bcd time_{};
  Picos phase_ = 0;        // a whole second of the divider
  Picos next_second_ = 0;  // time of the next second carry
  Scheduler::EventId second_event_ = 0;
  DownCounter tick_;  // the tick counter, on the 128 Hz edges of the divider
};

}  // namespace ev40
