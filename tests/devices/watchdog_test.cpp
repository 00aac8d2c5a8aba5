// Watchdog: on at power-on, its timeout, interrupt mode, lazy count.
#include "devices/watchdog.h"

#include <gtest/gtest.h>

#include "core/scheduler.h"
#include "devices/clkpower.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

class WatchdogTest : public ::testing::Test {
 protected:
  // Declared ahead of wdt because members are built in declaration order and wdt is constructed
  // from sched, clk and irq.
  Scheduler sched;
  ClockPower clk{sched};
  devtest::FakeIrq irq;
  std::vector<Picos> resets;
  // The board's reset: every model back to power-on (here the watchdog).
  Watchdog wdt{sched, clk, irq, [this] {
                 resets.push_back(sched.now());
                 // Restarts the count from its power-on value at the moment of expiry, so an
                 // unattended watchdog fires again one full timeout later.
                 wdt.reset();
               }};
};

TEST_F(WatchdogTest, ResetsTheBoardAfterItsPowerOnTimeout) {
  // 0x8000 counts of 129 * 16 cycles at 51.2 MHz.
  const Picos timeout = 32768ull * 129 * 16 * 19'531'250 / 1000;  // exact: 51.2 MHz cycle = 19 531.25 ps
  EXPECT_EQ(wdt.tick_period(), 40'312'500u);
  EXPECT_EQ(timeout, 1'320'960'000'000u);
  // One picosecond short of the expiry the last count is still running, so WTCNT reads 1 and not
  // 0.
  sched.run_until(timeout - 1);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(rd(wdt, "WTCNT"), 1u);
  sched.run_until(timeout);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], timeout);
  sched.run_until(2 * timeout);
  EXPECT_EQ(resets.size(), 2u) << "it keeps resetting a board that never stops it";
  EXPECT_EQ(irq.raises[irq::kWdt], 0u);
}

TEST_F(WatchdogTest, StoppedByTheStartUpCode) {
  sched.run_until(seconds(0.001));
  wr(wdt, "WTCON", 0);
  uint32_t frozen = rd(wdt, "WTCNT");
  EXPECT_EQ(frozen, 0x8000u - 24);  // 1 ms / 40.3125 us = 24.8 counts
  // More than seven power-on timeouts of about 1.32 s, so an expiry left scheduled by the stop
  // would show up here.
  sched.run_until(seconds(10));
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(rd(wdt, "WTCNT"), frozen);
}

TEST_F(WatchdogTest, InterruptModeReloadsFromWtdat) {
  wr(clk, "PLLCON", 0x38021);  // 64 MHz
  wr(wdt, "WTCON", 0);
  wr(wdt, "WTDAT", 100);
  // The first period runs from this value, 250 ticks; WTDAT's 100 only comes in at the reload,
  // which puts the second expiry at tick 350.
  wr(wdt, "WTCNT", 250);
  wr(wdt, "WTCON", 0x0000 | 0x20 | 0x4);  // prescaler 0, /16, enabled, interrupt, no reset
  const Picos tick = 250'000;             // 16 cycles at 64 MHz
  EXPECT_EQ(wdt.tick_period(), tick);
  sched.run_until(100 * tick);
  EXPECT_EQ(rd(wdt, "WTCNT"), 150u);
  sched.run_until(250 * tick - 1);
  EXPECT_EQ(irq.raises[irq::kWdt], 0u);
  sched.run_until(250 * tick);
  EXPECT_EQ(irq.raises[irq::kWdt], 1u);
  EXPECT_EQ(rd(wdt, "WTCNT"), 100u);
  sched.run_until(350 * tick + tick / 2);
  EXPECT_EQ(irq.raises[irq::kWdt], 2u);
  EXPECT_EQ(rd(wdt, "WTCNT"), 100u);
  EXPECT_TRUE(resets.empty());
  // Feeding it (a write to WTCNT) moves the expiry.
  wr(wdt, "WTCNT", 1000);
  // The write came at tick 350.5, so 1000 counts end between ticks 1300 and 1351; without it the
  // 100-tick period would have expired again at about tick 450.
  sched.run_until(1300 * tick);
  EXPECT_EQ(irq.raises[irq::kWdt], 2u);
  sched.run_until(1351 * tick);
  EXPECT_EQ(irq.raises[irq::kWdt], 3u);
}

TEST_F(WatchdogTest, PrescalerAndDivisionSetTheCount) {
  wr(clk, "PLLCON", 0x38021);
  struct Case {
    uint32_t wtcon;
    Picos tick;
  } cases[] = {
      {0x0020, 16 * 15'625},  {0x0028, 32 * 15'625},           {0x0030, 64 * 15'625},
      {0x0038, 128 * 15'625}, {0xFF38, 256ull * 128 * 15'625}, {0x8021, 129 * 16 * 15'625},
  };
  // One cycle at 64 MHz is 15 625 ps. The high byte plus one is the prescale factor and bits 3-4
  // pick 16, 32, 64 or 128: 0x8021 gives (0x80 + 1) * 16 cycles.
  for (const Case& c : cases) {
    wr(wdt, "WTCON", c.wtcon);
    EXPECT_EQ(wdt.tick_period(), c.tick) << std::hex << c.wtcon;
  }
}

TEST_F(WatchdogTest, ResetCancelsTheExpiry) {
  // Five counts would expire after about 0.2 ms, while the full 0x8000 take 1.32 s, so a reset
  // within the 1 s run could only come from the old expiry.
  wr(wdt, "WTCNT", 5);
  wdt.reset();  // back to 0x8000 counts
  sched.run_until(seconds(1));
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(rd(wdt, "WTCON"), 0x8021u);
  EXPECT_EQ(rd(wdt, "WTDAT"), 0x8000u);
}

}  // namespace
}  // namespace ev40
