// Clock and power: PLL and slow mode to MCLK, and the CPU cycle period.
#include "devices/clkpower.h"

#include <gtest/gtest.h>

#include "core/scheduler.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

// With PLLCON's MDIV from bit 12, PDIV from bit 4 and SDIV at bit 0, MCLK is (MDIV + 8) * 8 MHz /
// ((PDIV + 2) * 2^SDIV): 0x58031 gives 96 * 8 / (5 * 2) = 76.8 MHz. Bit 4 of CLKSLOW selects 8 MHz
// / (2 * SLOW_VAL) instead, so 0x9 leaves the PLL in charge.
TEST(ClockPowerTest, PllAndSlowModeGiveMclkAndCyclePeriod) {
  struct Case {
    const char* what;
    uint32_t pllcon, clkslow;
    uint64_t hz;
    // Picoseconds, rounded from the exact ratio and not from hz: 8/18 MHz gives 2 250 000, while
    // 1e12 / 444 444 would give 2 250 002.
    Picos period;
  } cases[] = {
      {"reset values", 0x38080, 0x9, 51'200'000, 19'531},  // 19 531.25 ps rounded
      {"start-up code", 0x38021, 0x8, 64'000'000, 15'625},
      {"MDIV 0x48 PDIV 3 SDIV 1", 0x48031, 0x8, 64'000'000, 15'625},
      {"MDIV 0x58 PDIV 3 SDIV 1", 0x58031, 0x8, 76'800'000, 13'021},  // 13 020.8 ps rounded
      {"SDIV 3", 0x38023, 0x8, 16'000'000, 62'500},
      {"slow, SLOW_VAL 0: Fin", 0x38021, 0x10, 8'000'000, 125'000},
      {"slow, SLOW_VAL 4", 0x38021, 0x14, 1'000'000, 1'000'000},
      {"slow, SLOW_VAL 9", 0x38021, 0x19, 444'444, 2'250'000},
  };
  for (const Case& c : cases) {
    Scheduler sched;
    ClockPower clk(sched);
    wr(clk, "LOCKTIME", 0xFFF);
    wr(clk, "PLLCON", c.pllcon);
    wr(clk, "CLKSLOW", c.clkslow);
    EXPECT_EQ(clk.mclk_hz(), c.hz) << c.what;
    EXPECT_EQ(sched.cycle_period(), c.period) << c.what;
    EXPECT_EQ(rd(clk, "PLLCON"), c.pllcon) << c.what;
  }
}

TEST(ClockPowerTest, ResetRestoresTheChipsClock) {
  Scheduler sched;
  ClockPower clk(sched);
  EXPECT_EQ(clk.mclk_hz(), 51'200'000u);
  EXPECT_EQ(sched.cycle_period(), 19'531u);
  EXPECT_EQ(rd(clk, "CLKCON"), 0x7FF8u);
  EXPECT_EQ(rd(clk, "CLKSLOW"), 0x9u);
  EXPECT_EQ(rd(clk, "LOCKTIME"), 0xFFFu);
  wr(clk, "PLLCON", 0x38021);
  wr(clk, "CLKCON", 0x0108);  // UART0 and timers only
  // The argument is a CLKCON bit number: 0x0108 sets bits 3 and 8 and leaves 13 clear.
  EXPECT_TRUE(clk.clock_enabled(8));
  EXPECT_TRUE(clk.clock_enabled(3));
  EXPECT_FALSE(clk.clock_enabled(13));
  EXPECT_EQ(sched.cycle_period(), 15'625u);
  clk.reset();
  EXPECT_EQ(sched.cycle_period(), 19'531u);
  EXPECT_EQ(rd(clk, "PLLCON"), 0x38080u);
  EXPECT_TRUE(clk.clock_enabled(13));
}

TEST(ClockPowerTest, TimeStaysExactAcrossAFrequencyChange) {
  // 1000 cycles at 51.2 MHz folded, then the PLL set: later cycles count at
  // 64 MHz.
  Scheduler sched;
  ClockPower clk(sched);
  int32_t cycles = 0;
  sched.attach_cycle_counter(&cycles);
  // Zeroing the counter keeps folded cycles from being counted again by now().
  sched.on_fold([&] {
    sched.add_cycles_to_base(cycles);
    cycles = 0;
  });
  cycles = 1000;
  // This write must fold before the period changes; otherwise the assignment below would lose the
  // 1000 cycles.
  wr(clk, "PLLCON", 0x38021);
  cycles = 64;
  EXPECT_EQ(sched.now(), 1000u * 19'531 + 64u * 15'625);
}

}  // namespace
}  // namespace ev40
