// RTC model, driven through its registers on the bus and the clock.
#include "devices/rtc.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"
#include "fakes.h"
#include "harness/soc_regs.h"

namespace ev40 {
namespace {

using namespace ev40::soc;

using devtest::IrqLog;

using Bcd = Rtc::Bcd;  // sec, min, hour, day of month, day of week, month, year

// Register accesses take the bus path to the mapped RTC, while time moves only when a test runs
// the scheduler. The RTC is built from the scheduler and the interrupt log, so both must be
// declared before it.
class RtcTest : public ::testing::Test {
 protected:
  RtcTest() : bus(sched), rtc(sched, irqs) {
    // The log shares the RTC's clock, so the times it returns can be compared directly with
    // scheduler times.
    irqs.sched = &sched;
    bus.map(rtc);
  }
  uint32_t rd(uint32_t a) { return bus.read(a, 4); }
  void wr(uint32_t a, uint32_t v) { bus.write(a, v, 4); }
  // Opens the time registers through RTCCON bit 0 and closes them again. RTCCON is left at 0
  // whatever it held before, so a test that needs them open afterwards must write it again.
  void set_time(const Bcd& t) {
    wr(RTCCON, 1);
    // Same order as the Bcd fields: BCDDAY is the day of the month and BCDDATE the day of the
    // week.
    const uint32_t regs[] = {BCDSEC, BCDMIN, BCDHOUR, BCDDAY, BCDDATE, BCDMON, BCDYEAR};
    for (unsigned i = 0; i < 7; ++i) wr(regs[i], t[i]);
    wr(RTCCON, 0);
  }
  // With RTCCON closed the registers would read 0, so this opens them first; like set_time() it
  // leaves RTCCON at 0.
  Bcd get_time() {
    wr(RTCCON, 1);
    Bcd t{};
    const uint32_t regs[] = {BCDSEC, BCDMIN, BCDHOUR, BCDDAY, BCDDATE, BCDMON, BCDYEAR};
    for (unsigned i = 0; i < 7; ++i) t[i] = static_cast<uint8_t>(rd(regs[i]));
    wr(RTCCON, 0);
    return t;
  }

  Scheduler sched;
  IrqLog irqs;
  Bus bus;
  Rtc rtc;
};

// Each row steps a time by one second with no clock or bus involved. Values are BCD, so 0x59 is
// 59. The day of the week runs from 1 to 7, years 12 and 00 are leap years, and seconds of 0x75
// wrap to 0 with a carry into the minutes.
TEST(RtcCalendar, OneSecondCarries) {
  struct Case {
    const char* what;
    Bcd before, after;
  } cases[] = {
      {"plain second", {0x08, 0x00, 0x00, 0x01, 0x02, 0x01, 0x13}, {0x09, 0x00, 0x00, 0x01, 0x02, 0x01, 0x13}},
      {"BCD digit", {0x09, 0x00, 0x00, 0x01, 0x02, 0x01, 0x13}, {0x10, 0x00, 0x00, 0x01, 0x02, 0x01, 0x13}},
      {"minute", {0x59, 0x41, 0x00, 0x01, 0x02, 0x01, 0x13}, {0x00, 0x42, 0x00, 0x01, 0x02, 0x01, 0x13}},
      {"hour", {0x59, 0x59, 0x09, 0x01, 0x02, 0x01, 0x13}, {0x00, 0x00, 0x10, 0x01, 0x02, 0x01, 0x13}},
      {"midnight", {0x59, 0x59, 0x23, 0x01, 0x02, 0x01, 0x13}, {0x00, 0x00, 0x00, 0x02, 0x03, 0x01, 0x13}},
      {"week wraps", {0x59, 0x59, 0x23, 0x05, 0x07, 0x01, 0x13}, {0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x13}},
      {"31 January", {0x59, 0x59, 0x23, 0x31, 0x04, 0x01, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x05, 0x02, 0x13}},
      {"28 February", {0x59, 0x59, 0x23, 0x28, 0x04, 0x02, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x05, 0x03, 0x13}},
      {"28 February leap", {0x59, 0x59, 0x23, 0x28, 0x02, 0x02, 0x12}, {0x00, 0x00, 0x00, 0x29, 0x03, 0x02, 0x12}},
      {"29 February leap", {0x59, 0x59, 0x23, 0x29, 0x03, 0x02, 0x12}, {0x00, 0x00, 0x00, 0x01, 0x04, 0x03, 0x12}},
      {"year 00 is leap", {0x59, 0x59, 0x23, 0x28, 0x01, 0x02, 0x00}, {0x00, 0x00, 0x00, 0x29, 0x02, 0x02, 0x00}},
      {"30 April", {0x59, 0x59, 0x23, 0x30, 0x01, 0x04, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x02, 0x05, 0x13}},
      {"30 September", {0x59, 0x59, 0x23, 0x30, 0x01, 0x09, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x02, 0x10, 0x13}},
      {"30 October", {0x59, 0x59, 0x23, 0x30, 0x01, 0x10, 0x13}, {0x00, 0x00, 0x00, 0x31, 0x02, 0x10, 0x13}},
      {"30 November", {0x59, 0x59, 0x23, 0x30, 0x01, 0x11, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x02, 0x12, 0x13}},
      {"New Year", {0x59, 0x59, 0x23, 0x31, 0x02, 0x12, 0x13}, {0x00, 0x00, 0x00, 0x01, 0x03, 0x01, 0x14}},
      {"century", {0x59, 0x59, 0x23, 0x31, 0x02, 0x12, 0x99}, {0x00, 0x00, 0x00, 0x01, 0x03, 0x01, 0x00}},
      {"seconds out of range", {0x75, 0x00, 0x00, 0x01, 0x02, 0x01, 0x13}, {0x00, 0x01, 0x00, 0x01, 0x02, 0x01, 0x13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // advance_second() changes its argument in place, so it works on a copy.
    Bcd t = c.before;
    Rtc::advance_second(t);
    EXPECT_EQ(t, c.after);
  }
}

TEST_F(RtcTest, PowerOnDateAndCountingOnTheClock) {
  EXPECT_EQ(get_time(), (Bcd{0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x00}));
  // 61 whole seconds have been counted, giving 00:01:01, and half a second is left in the divider.
  sched.run_until(seconds(61.5));
  EXPECT_EQ(get_time(), (Bcd{0x01, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00}));
  set_time({0x59, 0x59, 0x23, 0x31, 0x02, 0x12, 0x13});
  // The divider is not reset by writing the time: the next carry is at 62 s.
  sched.run_until(seconds(61.9));
  EXPECT_EQ(get_time()[0], 0x59);
  sched.run_until(seconds(62));
  EXPECT_EQ(get_time(), (Bcd{0x00, 0x00, 0x00, 0x01, 0x03, 0x01, 0x14}));
}

TEST_F(RtcTest, RtcconGatesTheTimeRegisters) {
  wr(RTCCON, 0);
  EXPECT_EQ(rd(BCDDAY), 0u);  // closed: reads 0
  wr(BCDYEAR, 0x42);          // and ignores writes
  // time() looks past the RTCCON gate, so this shows that the closed write was dropped and not
  // merely hidden.
  EXPECT_EQ(rtc.time()[Rtc::kYear], 0x00);
  wr(RTCCON, 1);
  EXPECT_EQ(rd(BCDDAY), 0x01u);
  wr(BCDYEAR, 0x42);
  EXPECT_EQ(rd(BCDYEAR), 0x42u);
  wr(BCDHOUR, 0xFF);  // only the register's bits are kept
  // Writes are masked to six bits but not checked as BCD: 0x3F is no valid hour and is still kept.
  EXPECT_EQ(rd(BCDHOUR), 0x3Fu);
  wr(RTCCON, 0xFF);
  EXPECT_EQ(rd(RTCCON), 0x0Fu);
}

// Bit 7 of TICNT enables the tick and the low seven bits hold the count n, for a period of (n +
// 1)/128 s. 0xBF has n = 63, so 64/128 is half a second.
TEST_F(RtcTest, TickEveryCountPlusOne128ths) {
  struct Case {
    uint32_t ticnt;
    Picos period;
  } cases[] = {{0xBF, seconds(0.5)}, {0x80, Rtc::kTickEdge}, {0xFF, seconds(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticnt);
    irqs.raised.clear();
    Picos t0 = sched.now() + 3'000'000'000;  // off the 128 Hz grid
    sched.run_until(t0);
    wr(TICNT, c.ticnt);
    EXPECT_EQ(rd(TICNT), c.ticnt);
    sched.run_until(t0 + 10 * c.period);
    auto t = irqs.times(irq::kTick);
    // An assertion that stops the test, because t[0] below needs at least one tick.
    ASSERT_GE(t.size(), 9u);
    Picos first = t[0] - t0;
    // Counting goes by edges of the free-running 128 Hz grid. A write between two edges gets its
    // first tick early by less than one edge; later ticks are exactly one period apart.
    EXPECT_GT(first, c.period - Rtc::kTickEdge);
    EXPECT_LE(first, c.period);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], c.period);
    wr(TICNT, c.ticnt & 0x7F);  // disabled: no more ticks
    size_t n = t.size();
    sched.run_until(sched.now() + seconds(2));
    EXPECT_EQ(irqs.times(irq::kTick).size(), n);
  }
  EXPECT_TRUE(irqs.times(irq::kRtc).empty());
}

// Bit 6 of RTCALM turns the alarm on, bit 0 compares the seconds and bit 1 the minutes. ALMMIN is
// set from the start but has no effect until bit 1 is set.
TEST_F(RtcTest, AlarmOnSelectedFields) {
  wr(RTCCON, 1);
  wr(ALMSEC, 0x05);
  wr(ALMMIN, 0x01);
  wr(RTCCON, 0);
  wr(RTCALM, 0x41);  // seconds only: every minute at :05
  sched.run_until(seconds(130));
  auto t = irqs.times(irq::kRtc);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], seconds(5));
  EXPECT_EQ(t[1], seconds(65));
  EXPECT_EQ(t[2], seconds(125));
  irqs.raised.clear();
  wr(RTCALM, 0x43);  // seconds and minutes: once at 00:01:05 of the next hour... not within this run
  // The clock runs from 00:02:10 to 00:03:20 here, already past 00:01:05.
  sched.run_until(seconds(200));
  EXPECT_TRUE(irqs.times(irq::kRtc).empty());
  wr(RTCALM, 0x03);  // fields selected but the alarm off
  set_time({0x00, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00});
  sched.run_until(seconds(210));
  EXPECT_TRUE(irqs.times(irq::kRtc).empty());
  wr(RTCALM, 0x43);
  // Set to 00:01:00 at 210 s, the clock reaches the alarm time at 215 s, inside the run to 220 s.
  set_time({0x00, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00});
  sched.run_until(seconds(220));
  EXPECT_EQ(irqs.times(irq::kRtc).size(), 1u);
}

// Bit 3 of RTCRST enables the rounding and the low bits 3, 4 or 5 put the limit at 30, 40 or 50
// seconds. Seconds at or above the limit carry into the minute: 0x0C turns 10:45 into 11:00, while
// 0x0D turns 10:49 into 10:00. With 0x03 the enable bit is clear and nothing changes.
TEST_F(RtcTest, RoundSecondReset) {
  struct Case {
    uint8_t sec;
    uint32_t rtcrst;
    uint8_t sec_after, min_after;
  } cases[] = {{0x29, 0x0B, 0x00, 0x10},
               {0x30, 0x0B, 0x00, 0x11},
               {0x45, 0x0C, 0x00, 0x11},
               {0x49, 0x0D, 0x00, 0x10},
               {0x45, 0x03, 0x45, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtcrst);
    set_time({c.sec, 0x10, 0x00, 0x01, 0x06, 0x01, 0x00});
    wr(RTCRST, c.rtcrst);
    wr(RTCRST, 0);
    Bcd t = get_time();
    EXPECT_EQ(t[0], c.sec_after);
    EXPECT_EQ(t[1], c.min_after);
  }
  // The divider restarted: the next second is one second after the round.
  Picos t0 = sched.now();
  set_time({0x10, 0x10, 0x00, 0x01, 0x06, 0x01, 0x00});
  wr(RTCRST, 0x0B);
  // One picosecond short of the full second, to pin the carry to its exact instant.
  sched.run_until(t0 + seconds(1) - 1);
  EXPECT_EQ(get_time()[0], 0x00);
  sched.run_until(t0 + seconds(1));
  EXPECT_EQ(get_time()[0], 0x01);
}

TEST_F(RtcTest, ResetKeepsTheTimeAndStopsTickAndAlarm) {
  set_time({0x30, 0x59, 0x23, 0x31, 0x02, 0x12, 0x13});
  wr(TICNT, 0xBF);
  wr(RTCALM, 0x7F);
  // Opened on purpose, so that the 0 read after reset() shows the reset closing it.
  wr(RTCCON, 1);
  sched.run_until(seconds(10.25));
  rtc.reset();
  EXPECT_EQ(rd(RTCCON), 0u);
  EXPECT_EQ(rd(TICNT), 0u);
  EXPECT_EQ(rd(RTCALM), 0u);
  // Drops the ticks raised before the reset; the log must then stay empty to the end.
  irqs.raised.clear();
  // A board reset that cleared the scheduler's events does not stop the clock.
  sched.clear_events();
  // The carries at 11 s and 12 s fall after the events were cleared, yet they must count: from
  // 23:59:30, the run to 20.5 s has to give exactly 20 seconds more, 23:59:50.
  sched.run_until(seconds(12.5));
  rtc.reset();
  sched.run_until(seconds(20.5));
  EXPECT_TRUE(irqs.raised.empty());
  EXPECT_EQ(get_time(), (Bcd{0x50, 0x59, 0x23, 0x31, 0x02, 0x12, 0x13}));
}

}  // namespace
}  // namespace ev40
