// RTC driver on the emulated board: BCD conversions, initial state, reads
// at a whole minute, the half-second tick and the calendar carries.
#include <gtest/gtest.h>

#include "devices/intc.h"
#include "firmware/irq_stubs.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

// The word that holds the tick interrupt's handler address: the last test finds the stub's address
// here after rtc_open and isr_TICK_dummy's after rtc_close.
constexpr uint32_t pISR_TICK = 0x0C7FFF70;

// rtc_time_t in memory: sec, min, hour, mday, wday, mon, year.
struct Time {
  // put and get convert by position, so the order also fixes how the braces in the tests read:
  // {59, 59, 23, 31, 7, 12, 13} is 23:59:59 on 31 December of year 13, weekday 7.
  uint8_t sec, min, hour, mday, wday, mon, year;
  bool operator==(const Time&) const = default;
};

// The casts matter: a uint8_t sent to a stream prints as a character, not as a number.
std::ostream& operator<<(std::ostream& os, const Time& t) {
  return os << int(t.year) << "-" << int(t.mon) << "-" << int(t.mday) << " (" << int(t.wday) << ") " << int(t.hour)
            << ":" << int(t.min) << ":" << int(t.sec);
}

class RtcFw : public StubbedFirmwareTest {
 protected:
  // Lies 0x100 past kData, clear of the word in which the tick tests' stub handler counts.
  static constexpr uint32_t kRecord = kData + 0x100;
  void SetUp() override {
    StubbedFirmwareTest::SetUp();
    boot_to_main();
    call("sys_init");
    go_idle();
  }
  void put(const Time& t) {
    write_bytes(kRecord, {t.sec, t.min, t.hour, t.mday, t.wday, t.mon, t.year});
    call("rtc_puttime", {kRecord});
  }
  Time get() {
    // The filler makes a field that rtc_gettime leaves unwritten come back as 238 instead of the
    // value put left in the same record.
    write_bytes(kRecord, std::vector<uint8_t>(7, 0xEE));
    call("rtc_gettime", {kRecord});
    auto b = read_bytes(kRecord, 7);
    return {b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
  }
};

TEST_F(RtcFw, BcdConversions) {
  struct Case {
    uint32_t bin, bcd;
  } to_bcd[] = {{0, 0}, {9, 0x9}, {10, 0x10}, {59, 0x59}, {99, 0x99}, {255, 0x255}};
  // The tens are not cut to one digit: 255 gives 25 tens and 5 units, 0x255, so the result can be
  // wider than a byte.
  for (const Case& c : to_bcd) EXPECT_EQ(*call("binToBCD", {c.bin}), c.bcd) << c.bin;
  // Digits are weighted without a check: 0x1a is 10 + 10 = 20. The result is cut to 8 bits: 0x300
  // is 3 hundreds, and 300 - 256 = 44.
  Case to_bin[] = {{59, 0x59}, {0, 0}, {20, 0x1a}, {44, 0x300}, {99, 0x99}, {12, 0x12}};
  for (const Case& c : to_bin) EXPECT_EQ(*call("bcdToBin", {c.bcd}), c.bin) << std::hex << c.bcd;
}

TEST_F(RtcFw, InitWritesTheFixedStateAndTheClockRuns) {
  auto w = writes(recording([&] { call("rtc_init"); }));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {TICNT, 0},     {RTCALM, 0},     {RTCRST, 0},     {RTCCON, 1},    {BCDYEAR, 0x13}, {BCDMON, 0x01},
      {BCDDAY, 0x01}, {BCDDATE, 0x02}, {BCDHOUR, 0x00}, {BCDMIN, 0x00}, {BCDSEC, 0x00},  {ALMYEAR, 0},
      {ALMMON, 0},    {ALMDAY, 0},     {ALMHOUR, 0},    {ALMMIN, 0},    {ALMSEC, 0},     {RTCCON, 0}};
  EXPECT_EQ(w, expected);
  EXPECT_EQ(reg_read(RTCCON), 0u);
  // Between two and three second edges fit in 2.5 s, depending on where the divider stood, so the
  // seconds are checked apart and then zeroed for the whole comparison.
  run_for(seconds(2.5));
  Time t = get();
  EXPECT_TRUE(t.sec == 2 || t.sec == 3) << t;  // the divider's phase is not the write's
  t.sec = 0;
  EXPECT_EQ(t, (Time{0, 0, 0, 1, 2, 1, 13}));
  EXPECT_EQ(reg_read(RTCCON), 0u);  // the bracket is closed again
}

// A seconds value of 0 may mean that the minute turned over after the minutes were read: 15 from
// 10:15:59 with 0 from 10:16:00. A second pass over the seven registers settles it.
TEST_F(RtcFw, AReadAtAWholeMinuteMakesTwoPasses) {
  const uint32_t order[] = {BCDYEAR, BCDMON, BCDDAY, BCDDATE, BCDHOUR, BCDMIN, BCDSEC};
  struct Case {
    uint8_t sec;
    size_t passes;
  } cases[] = {{0, 2}, {1, 1}, {30, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.sec));
    put({c.sec, 15, 10, 20, 3, 6, 24});
    std::vector<uint32_t> reads;
    auto log = recording([&] { get(); });
    for (const BusAccess& a : log) {
      // The range test relies on BCDSEC and BCDYEAR being the lowest and highest addresses of the
      // seven registers.
      if (!a.write && a.addr >= BCDSEC && a.addr <= BCDYEAR) reads.push_back(a.addr);
    }
    ASSERT_EQ(reads.size(), 7 * c.passes);
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i], order[i % 7]);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().addr, RTCCON);  // the bracket: opened first ...
    EXPECT_EQ(log.back().addr, RTCCON);   // ... and closed last
    EXPECT_EQ(log.back().value, 0u);
  }
  EXPECT_EQ(get(), (Time{30, 15, 10, 20, 3, 6, 24}));
}

TEST_F(RtcFw, PutTimeWritesBcdInOrderAndTheCalendarCarries) {
  auto w = writes(recording([&] { put({59, 59, 23, 31, 7, 12, 13}); }));
  // BCDDAY takes the day of the month and BCDDATE the weekday, as the values 0x31 and 0x07 show.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{RTCCON, 1},    {BCDYEAR, 0x13}, {BCDMON, 0x12},
                                                               {BCDDAY, 0x31}, {BCDDATE, 0x07}, {BCDHOUR, 0x23},
                                                               {BCDMIN, 0x59}, {BCDSEC, 0x59},  {RTCCON, 0}};
  EXPECT_EQ(w, expected);
  run_for(seconds(1));
  EXPECT_EQ(get(), (Time{0, 0, 0, 1, 1, 1, 14}));

  put({59, 59, 23, 28, 2, 2, 16});  // leap year
  run_for(seconds(1));
  EXPECT_EQ(get(), (Time{0, 0, 0, 29, 3, 2, 16}));
}

// A tick request left over from before is dropped in I_ISPC before the tick
// is unmasked: the first tick comes half a second after the open.
TEST_F(RtcFw, OpenDropsAStaleTickRequest) {
  const uint32_t h = make_handler(BIT_TICK, kData);
  board().intc().raise(20);  // the tick's source, still masked
  ASSERT_NE(reg_read(INTPND) & BIT_TICK, 0u);
  auto w = writes(recording([&] { call("rtc_open", {h, 63}); }));
  // 0.1 s is well short of the first period, so a count here could come only from the old request;
  // 0.6 s in all then holds one real tick.
  run_for(seconds(0.1));
  EXPECT_EQ(read32(kData), 0u) << "the stale request was served";
  run_for(seconds(0.5));
  EXPECT_EQ(read32(kData), 1u);
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], std::make_pair(I_ISPC, BIT_TICK));
  EXPECT_EQ(w[1].first, INTMSK);
  call("rtc_close");
}

TEST_F(RtcFw, TickEveryHalfSecondAndClose) {
  uint32_t h = make_handler(BIT_TICK, kData);
  struct Case {
    uint32_t count, ticnt;
  } writes_of_count[] = {{0, 0x80}, {200, 0xC8}, {63, 0xBF}};
  // The count goes out with bit 7 set: 63 is 0x3F and becomes 0xBF, while 200 is 0xC8 and has the
  // bit already. 63 comes last because the timing below runs on the count left in TICNT.
  for (const Case& c : writes_of_count) {
    auto w = writes(recording([&] { call("rtc_open", {h, c.count}); }));
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), std::make_pair(TICNT, c.ticnt)) << c.count;
  }
  EXPECT_EQ(read32(pISR_TICK), h);
  EXPECT_EQ(reg_read(INTMSK) & (BIT_GLOBAL | BIT_TICK), 0u);
  // Ten periods end at 5.0 s and the eleventh would end at 5.5 s, so 5.1 s leaves room on both
  // sides.
  auto t = acks(recording([&] { run_for(seconds(5.1)); }), BIT_TICK);
  ASSERT_EQ(t.size(), 10u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(to_seconds(t[i] - t[i - 1]), 0.5, 1e-6) << i;

  auto w = writes(recording([&] { call("rtc_close"); }));
  EXPECT_EQ(w.front(), std::make_pair(TICNT, 0u));
  EXPECT_EQ(read32(pISR_TICK), sym("isr_TICK_dummy"));
  EXPECT_NE(reg_read(INTMSK) & BIT_TICK, 0u);
  EXPECT_EQ(reg_read(INTMSK) & BIT_GLOBAL, 0u);  // left alone
  // Four periods' worth of time without an acknowledge shows that the tick has stopped.
  t = acks(recording([&] { run_for(seconds(2)); }), BIT_TICK);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(uart_output().find("ERROR FATAL"), std::string::npos);
}

}  // namespace
}  // namespace ev40::test
