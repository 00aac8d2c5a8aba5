// PWM timer model, driven through its registers on the bus and the clock.
#include "devices/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/bus.h"
#include "core/down_counter.h"
#include "core/scheduler.h"
#include "fakes.h"
#include "harness/soc_regs.h"

namespace ev40 {
namespace {

using namespace ev40::soc;

constexpr uint32_t TCNTB[6] = {TCNTB0, TCNTB1, TCNTB2, TCNTB3, TCNTB4, TCNTB5};
constexpr uint32_t TCNTO[6] = {TCNTO0, TCNTO1, TCNTO2, TCNTO3, TCNTO4, TCNTO5};
constexpr unsigned kShift[6] = {0, 8, 12, 16, 20, 24};

struct Clock64 : ClockTree {
  uint64_t mclk_hz() const override { return 64'000'000; }
  bool clock_enabled(unsigned) const override { return true; }
};

using devtest::IrqLog;

class TimersTest : public ::testing::Test {
 protected:
  TimersTest() : bus(sched), timers(sched, clock, irqs) {
    irqs.sched = &sched;
    bus.map(timers);
  }
  uint32_t rd(uint32_t a) { return bus.read(a, 4); }
  void wr(uint32_t a, uint32_t v) { bus.write(a, v, 4); }
  // Read-modify-write of timer n's TCON field, as the firmware does it.
  void field(unsigned n, uint32_t f) {
    uint32_t mask = (n == 5 ? 0x7u : 0xFu) << kShift[n];
    wr(TCON, (rd(TCON) & ~mask) | (f << kShift[n]));
  }
  // Timer n at `prescaler` (its pair's field) and divider field `mux`,
  // loaded with `count` and started (auto-reload if asked).
  void start(unsigned n, uint32_t prescaler, uint32_t mux, uint32_t count, bool reload) {
    unsigned ps = 8 * (n / 2);
    wr(TCFG0, (rd(TCFG0) & ~(0xFFu << ps)) | (prescaler << ps));
    wr(TCFG1, (rd(TCFG1) & ~(0xFu << (4 * n))) | (mux << (4 * n)));
    wr(TCNTB[n], count);
    uint32_t reload_bit = n == 5 ? 0x4 : 0x8;
    field(n, 0x2 | (reload ? reload_bit : 0));
    field(n, 0x1 | (reload ? reload_bit : 0));
  }
  void run_to(Picos t) { sched.run_until(t); }

  Scheduler sched;
  Clock64 clock;
  IrqLog irqs;
  Bus bus;
  PwmTimers timers;
};

constexpr Picos kTick15625 = 64'000'000;  // 15625 Hz: 64 us

TEST_F(TimersTest, TickRateFollowsPrescalerAndDivider) {
  struct Case {
    uint32_t prescaler, mux;
    Picos tick;
  } cases[] = {
      {0x31, 4, 25'000'000},   // 40 kHz
      {4, 4, 2'500'000},       // 400 kHz
      {1, 2, 250'000},         // 4 MHz
      {0, 0, 31'250},          // 32 MHz
      {0xC7, 4, 100'000'000},  // 10 kHz
      {0xFF, 3, kTick15625},   // 15625 Hz
      {0, 1, 62'500},          // 1/4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prescaler " << c.prescaler << " mux " << c.mux);
    Picos t0 = sched.now();
    start(0, c.prescaler, c.mux, 1000, false);
    EXPECT_EQ(rd(TCNTO[0]), 1000u);
    run_to(t0 + 10 * c.tick - 1);
    EXPECT_EQ(rd(TCNTO[0]), 991u);
    run_to(t0 + 10 * c.tick);
    EXPECT_EQ(rd(TCNTO[0]), 990u);
    field(0, 0);  // stop
  }
}

TEST_F(TimersTest, AutoReloadPeriodIsCountPlusOneTicks) {
  Picos t0 = sched.now();
  start(4, 0xFF, 3, 11250, true);
  run_to(t0 + seconds(3));
  auto t = irqs.times(irq::kTimer4);
  ASSERT_EQ(t.size(), 4u);  // 0.720064 s apart
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], t0 + (i + 1) * 11251 * kTick15625);
  EXPECT_TRUE(irqs.times(irq::kTimer5).empty());
}

TEST_F(TimersTest, ReloadTakesTheBufferAsItIsAtTheEndOfTheCount) {
  Picos t0 = sched.now();
  start(2, 0, 0, 99, true);  // 32 MHz, 100 ticks a period
  wr(TCNTB[2], 9);           // takes effect at the reload only
  run_to(t0 + 100 * 31'250 + 10 * 31'250);
  auto t = irqs.times(irq::kTimer2);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], t0 + 100 * 31'250);
  EXPECT_EQ(t[1], t0 + 110 * 31'250);
}

TEST_F(TimersTest, OneShotStopsAtZeroWithOneInterrupt) {
  Picos t0 = sched.now();
  start(3, 0xC7, 4, 0xFFFF, false);  // the stopwatch configuration
  run_to(t0 + 65534 * 100'000'000ull);
  EXPECT_EQ(rd(TCNTO[3]), 1u);
  run_to(t0 + 65535 * 100'000'000ull);  // 6.5535 s
  EXPECT_EQ(rd(TCNTO[3]), 0u);
  EXPECT_TRUE(irqs.times(irq::kTimer3).empty());
  run_to(t0 + seconds(20));
  EXPECT_EQ(rd(TCNTO[3]), 0u);
  ASSERT_EQ(irqs.times(irq::kTimer3).size(), 1u);
  EXPECT_EQ(irqs.times(irq::kTimer3)[0], t0 + 65536 * 100'000'000ull);
  EXPECT_FALSE(timers.counting(3));
  // Rewriting TCON with the field unchanged does not restart it.
  field(0, 0x2);
  run_to(t0 + seconds(30));
  EXPECT_EQ(irqs.times(irq::kTimer3).size(), 1u);
}

TEST_F(TimersTest, ZeroCount) {
  Picos t0 = sched.now();
  start(0, 0, 0, 0, false);  // one-shot: one interrupt one tick later
  run_to(t0 + 100 * 31'250);
  ASSERT_EQ(irqs.times(irq::kTimer0).size(), 1u);
  EXPECT_EQ(irqs.times(irq::kTimer0)[0], t0 + 31'250);

  Picos t1 = sched.now();
  start(4, 0xFF, 3, 0, true);  // auto-reload: an interrupt every tick
  run_to(t1 + 10 * kTick15625);
  EXPECT_EQ(irqs.times(irq::kTimer4).size(), 10u);
}

TEST_F(TimersTest, StartWithoutManualUpdateCountsFromTheCounter) {
  Picos t0 = sched.now();
  wr(TCFG1, 0);  // timer 1 at 32 MHz
  wr(TCNTB[1], 9);
  field(1, 0x9);  // start + auto-reload, counter still 0 from reset
  run_to(t0 + 31'250);
  ASSERT_EQ(irqs.times(irq::kTimer1).size(), 1u);  // the first tick ends the count
  EXPECT_EQ(rd(TCNTO[1]), 9u);                     // and loads the buffer
  run_to(t0 + 31'250 + 10 * 31'250);
  EXPECT_EQ(irqs.times(irq::kTimer1).size(), 2u);
}

TEST_F(TimersTest, ManualUpdateHoldsTheCounterUntilCleared) {
  Picos t0 = sched.now();
  wr(TCNTB[0], 50);
  field(0, 0xB);  // start, manual update and auto-reload together
  run_to(t0 + seconds(0.01));
  EXPECT_EQ(rd(TCNTO[0]), 50u);
  EXPECT_TRUE(irqs.raised.empty());
  Picos t1 = sched.now();
  field(0, 0x9);
  run_to(t1 + 51 * 31'250);
  ASSERT_EQ(irqs.times(irq::kTimer0).size(), 1u);
  EXPECT_EQ(irqs.times(irq::kTimer0)[0], t1 + 51 * 31'250);
}

TEST_F(TimersTest, StopHoldsAndRestartContinues) {
  Picos t0 = sched.now();
  start(0, 0, 0, 1000, false);
  run_to(t0 + 100 * 31'250);
  field(0, 0);  // stop
  EXPECT_EQ(rd(TCNTO[0]), 900u);
  run_to(t0 + seconds(1));
  EXPECT_EQ(rd(TCNTO[0]), 900u);
  Picos t1 = sched.now();
  field(0, 1);
  run_to(t1 + 900 * 31'250);
  EXPECT_EQ(rd(TCNTO[0]), 0u);
}

TEST_F(TimersTest, PrescalerChangeWhileRunningAppliesAtOnce) {
  Picos t0 = sched.now();
  start(3, 0, 0, 1000, false);  // 32 MHz
  run_to(t0 + 500 * 31'250);
  ASSERT_EQ(rd(TCNTO[3]), 500u);
  Picos t1 = sched.now();
  wr(TCFG0, 0x0100);  // prescaler of timers 2/3 to 1: 16 MHz
  EXPECT_EQ(rd(TCNTO[3]), 500u);
  run_to(t1 + 100 * 62'500);
  EXPECT_EQ(rd(TCNTO[3]), 400u);
  // Changing timer 0/1's prescaler leaves timer 3 alone.
  wr(TCFG0, 0x01FF);
  run_to(t1 + 200 * 62'500);
  EXPECT_EQ(rd(TCNTO[3]), 300u);
}

TEST_F(TimersTest, OtherTimersFieldsDoNotDisturbARunningTimer) {
  Picos t0 = sched.now();
  start(4, 0xFF, 3, 11250, true);
  run_to(t0 + 5000 * kTick15625);
  start(5, 0xFF, 3, 469, false);  // same prescaler pair, rewrites TCON twice
  field(3, 0x2);
  field(3, 0x1);
  run_to(t0 + seconds(1));
  auto t = irqs.times(irq::kTimer4);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], t0 + 11251 * kTick15625);
  ASSERT_EQ(irqs.times(irq::kTimer5).size(), 1u);
  EXPECT_EQ(irqs.times(irq::kTimer5)[0], t0 + (5000 + 470) * kTick15625);
}

TEST_F(TimersTest, Timer5AutoReloadIsBit26) {
  Picos t0 = sched.now();
  start(5, 0xFF, 3, 99, true);
  EXPECT_EQ(rd(TCON) & 0x07000000u, 0x05000000u);
  run_to(t0 + 300 * kTick15625);
  EXPECT_EQ(irqs.times(irq::kTimer5).size(), 3u);
}

TEST_F(TimersTest, DmaSelectedTimerRequestsNoInterrupt) {
  wr(TCFG1, 0x1u << 24);  // DMA on timer 0
  Picos t0 = sched.now();
  start(0, 0, 0, 9, true);
  start(1, 0, 0, 9, true);
  run_to(t0 + 100 * 31'250);
  EXPECT_TRUE(irqs.times(irq::kTimer0).empty());
  EXPECT_EQ(irqs.times(irq::kTimer1).size(), 10u);
}

TEST_F(TimersTest, ExternalClockOnTimer4LeavesItStanding) {
  start(4, 0, 5, 100, true);  // TCFG1 value 5: external clock, not modelled
  run_to(sched.now() + seconds(1));
  EXPECT_EQ(rd(TCNTO[4]), 100u);
  EXPECT_TRUE(irqs.raised.empty());
}

TEST_F(TimersTest, RegistersReadBackAndResetCancels) {
  wr(TCON, 0xFFFFFFFF & ~0x02222202u);
  EXPECT_EQ(rd(TCON), 0x07FFFF1Fu & ~0x02222202u);
  wr(TCNTB[0], 0x12345);
  EXPECT_EQ(rd(TCNTB[0]), 0x2345u);
  wr(TCNTO[0], 5);  // read-only
  timers.reset();
  EXPECT_EQ(rd(TCON), 0u);
  EXPECT_EQ(rd(TCNTB[0]), 0u);
  EXPECT_EQ(sched.next_event_time(), kNever);
  start(0, 0, 0, 5, true);
  EXPECT_NE(sched.next_event_time(), kNever);
  timers.reset();
  EXPECT_EQ(sched.next_event_time(), kNever);
}

TEST_F(TimersTest, StableUntilIsTheNextTick) {
  Picos t0 = sched.now();
  start(3, 0xC7, 4, 10, false);
  const RegDef* tcnto3 = bus.reg_at(timers, 0x38);
  const RegDef* tcon = bus.reg_at(timers, 0x08);
  ASSERT_NE(tcnto3, nullptr);
  EXPECT_EQ(timers.stable_until(*tcnto3), t0 + 100'000'000);
  EXPECT_EQ(timers.stable_until(*tcon), kNever);
  run_to(t0 + 150'000'000);
  EXPECT_EQ(timers.stable_until(*tcnto3), t0 + 200'000'000);
  run_to(t0 + seconds(1));
  EXPECT_EQ(timers.stable_until(*tcnto3), kNever);
}

TEST(DownCounterTest, ReadsInAnyOrderGiveTheTicksTheFormulaGives) {
  // Tick k falls at anchor + floor(k * num / den): checked against that
  // formula, worked in 128 bits here, for reads a polling loop makes (many
  // within a tick, then the next tick), reads that jump ticks, and counts
  // and tick lengths whose products need more than 64 bits.
  struct Case {
    const char* what;
    uint32_t count;
    Picos anchor;
    DownCounter::Tick tick;
    uint64_t ticks_to_end;
  };
  const std::vector<Case> cases = {
      {"whole picoseconds", 1000, 5'000'000, {64'000'000, 1}, 1001},
      {"a PWM tick as the timers give it (4096 cycles at 64 MHz)",
       0xFFFF,
       99,
       {4096 * kPsPerSecond, 64'000'000},
       0x10000},
      {"a PWM tick at 51.2 MHz", 0xFFFF, 0, {256 * kPsPerSecond, 51'200'000}, 0x10000},
      {"a tick of 19531.25 ps", 50000, 123, {78125, 4}, 50001},
      {"a long count of short ticks", 0xFFFFFFFFu, 7, {15625, 1}, 0x100000000ull},
      {"products past 64 bits", 0xFFFFFFFFu, 0, {0xFFFFFFFFFFFull, 0xFFFFFFFull}, 0x100000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler sched;
    DownCounter counter(sched, nullptr);
    counter.start(c.count, c.anchor, c.tick, c.ticks_to_end);
    auto at = [&](uint64_t k) {
      return c.anchor + static_cast<Picos>(static_cast<unsigned __int128>(k) * c.tick.num / c.tick.den);
    };
    // The ticks fallen by `now`, by search on the formula.
    auto fallen = [&](Picos now) {
      uint64_t lo = 0, hi = c.ticks_to_end + 1;
      while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (at(mid) <= now ? lo : hi) = mid;
      }
      return now <= c.anchor ? 0 : lo;
    };
    const Picos end = at(c.ticks_to_end);
    EXPECT_EQ(counter.end_time(), end);
    std::vector<Picos> reads;
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{10}, c.ticks_to_end / 2,
                       c.ticks_to_end / 2 + 1, c.ticks_to_end - 1}) {
      const Picos t = at(k), len = at(k + 1) - t;
      for (Picos f : {Picos{0}, len / 3, len - 1, len, len + 1, 2 * len + 1}) reads.push_back(t + f);
    }
    reads.push_back(c.anchor);
    reads.push_back(c.anchor + 1);  // back to the start: out of order
    for (Picos now : reads) {
      if (now >= end) continue;
      const uint64_t k = fallen(now);
      SCOPED_TRACE(now);
      EXPECT_EQ(counter.ticks_done(now), k);
      EXPECT_EQ(counter.value(now), k >= c.count ? 0u : static_cast<uint32_t>(c.count - k));
      const Picos next = at(k + 1);
      EXPECT_EQ(counter.next_tick(now), now > c.anchor ? next : at(1));
      EXPECT_EQ(counter.stable_until(now), std::min(counter.next_tick(now), end));
    }
  }
}

}  // namespace
}  // namespace ev40
