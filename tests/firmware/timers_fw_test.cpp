// Timer driver on the emulated board: calibration, delays, the timer-3
// stopwatch and time-out, timer 0 as an interrupt source.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/intc.h"
#include "firmware/irq_stubs.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

// Calls the timer driver's functions on the emulated board and checks the registers they program,
// the emulated time they take and the interrupts they cause. The fixture boots, runs sys_init and
// idles the CPU before each test. Tests then either time a call with now(), or record bus accesses
// and reduce them to register writes or to acknowledgement times. Software delays depend on the
// loop counts that timers_init calibrates, so the tests of those delays call it first.
constexpr uint32_t pISR_TIMER0 = 0x0C7FFF54;

class TimersFw : public StubbedFirmwareTest {
 protected:
  void SetUp() override {
    StubbedFirmwareTest::SetUp();
    boot_to_main();
    call("sys_init");
    go_idle();
  }
  // Duration of a call in emulated seconds.
  double timed(const char* fn, std::initializer_list<uint32_t> args) {
    Picos t0 = now();
    call(fn, args, seconds(30));
    return to_seconds(now() - t0);
  }
  // N events span N - 1 intervals: 31 acknowledgements over 3 s give 10 per second. With fewer
  // than two there is no interval, and 0.0 also avoids a division by zero.
  static double rate(const std::vector<Picos>& t) {
    return t.size() < 2 ? 0.0 : (t.size() - 1) / to_seconds(t.back() - t.front());
  }
};

TEST_F(TimersFw, InitClearsEveryTimerThenCalibratesTheDelays) {
  auto log = recording([&] { call("timers_init"); });
  auto w = writes(log);
  // 0x02222202 sets the manual-update bit of all six timers, which loads the zero counts just
  // written; the final 0 takes those bits away again.
  const std::vector<std::pair<uint32_t, uint32_t>> clears = {
      {TCFG0, 0},  {TCFG1, 0},  {TCNTB0, 0}, {TCNTB1, 0}, {TCNTB2, 0}, {TCNTB3, 0},        {TCNTB4, 0}, {TCNTB5, 0},
      {TCMPB0, 0}, {TCMPB1, 0}, {TCMPB2, 0}, {TCMPB3, 0}, {TCMPB4, 0}, {TCON, 0x02222202}, {TCON, 0}};
  // Guards the iterator range below. Only the beginning of the log is compared, as the calibration
  // adds its own writes after it.
  ASSERT_GE(w.size(), clears.size());
  EXPECT_EQ(std::vector(w.begin(), w.begin() + clears.size()), clears);

  // These are the mangled names of variables in an unnamed namespace; renaming one in the driver
  // means changing its string and length digits here.
  uint32_t loop_s = read32(sym("_ZN12_GLOBAL__N_16loop_sE"));
  uint32_t loop_ms = read32(sym("_ZN12_GLOBAL__N_17loop_msE"));
  EXPECT_GT(loop_ms, 100u);
  EXPECT_EQ(loop_ms, loop_s / 1000);
  EXPECT_EQ(read32(sym("_ZN12_GLOBAL__N_110loop_100usE")), loop_s / 10000);
  // The calibrated loop keeps emulated time.
  EXPECT_NEAR(timed("sw_delay_ms", {100}), 0.100, 0.002);
  EXPECT_NEAR(timed("sw_delay_ms", {7}), 0.007, 0.00014);
  EXPECT_NEAR(timed("sw_delay_100us", {6}), 0.0006, 0.000012);
  EXPECT_NEAR(timed("sw_delay_100us", {1000}), 0.100, 0.002);
  EXPECT_NEAR(timed("sw_delay_s", {2}), 2.0, 0.04);
}

TEST_F(TimersFw, ZeroDelaysReturnAtOnceAndTouchNoRegister) {
  call("timers_init");
  for (const char* fn : {"sw_delay_ms", "sw_delay_100us", "sw_delay_s", "timer3_delay_ms", "timer3_delay_s"}) {
    SCOPED_TRACE(fn);
    Picos t0 = now();
    auto log = recording([&] { call(fn, {0}); });
    EXPECT_TRUE(log.empty());
    // A loop that decremented before testing would wrap from 0 and run for a very long time; this
    // bound catches that.
    EXPECT_LT(now() - t0, 5 * kPsPerUs);
  }
}

TEST_F(TimersFw, HardwareDelaysOnTimer3) {
  EXPECT_NEAR(timed("timer3_delay_ms", {5}), 0.005, 0.00005);
  EXPECT_NEAR(timed("timer3_delay_s", {2}), 2.0, 0.001);
  auto w = writes(recording([&] { call("timer3_delay_ms", {1}); }));
  ASSERT_GE(w.size(), 5u);
  // 32000 counts for 1 ms means the timer runs at 32 counts per microsecond.
  EXPECT_EQ(w[2], std::make_pair(TCNTB3, 32000u));  // TCNTB3, after TCFG0 and TCFG1
  // Timer 3's field is bits 16 to 19 of TCON. The count has to be loaded by the manual update
  // before the start bit is set, hence two separate writes.
  EXPECT_EQ(w[3].second & 0xF0000u, 0x20000u);      // manual update, one-shot
  EXPECT_EQ(w[4].second & 0xF0000u, 0x10000u);      // start
}

// Timers 0 and 3 share TCON with timers 1, 2, 4 and 5 (the wheel emulator
// runs 4 and 5): every TCON write of the driver changes only its own
// timer's field and keeps the other timers' bits, and a timer running
// meanwhile goes on counting.
TEST_F(TimersFw, TconWritesKeepTheOtherTimersRunning) {
  call("timers_init");
  // Timers 1, 2 and 4 running with auto-reload, timer 5 one-shot, each with
  // a long count; timer 0 or 3 too, where the case leaves it alone.
  const uint32_t kRunning = 0x9, kFields[6] = {0, 8, 12, 16, 20, 24};
  // Starts all timers but `own` in two steps and returns the TCON value left behind. For own = 3
  // it writes 0x02A0AA0A to load the counts, then 0x01909909 to run them.
  auto start_others = [&](unsigned own) {
    uint32_t tcon = 0;
    const uint32_t counts[6] = {60000, 50000, 40000, 30000, 20000, 65000};
    for (unsigned t = 0; t < 6; ++t) {
      if (t == own) continue;
      // The count buffers of successive timers lie 12 bytes apart.
      reg_write(TCNTB0 + 0xC * t, counts[t]);
      tcon |= (t == 5 ? 0x2u : 0xAu) << kFields[t];
    }
    reg_write(TCON, tcon);  // manual update
    tcon = 0;
    for (unsigned t = 0; t < 6; ++t)
      if (t != own) tcon |= (t == 5 ? 0x1u : kRunning) << kFields[t];
    reg_write(TCON, tcon);
    return tcon;
  };
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    unsigned own;  // the timer whose field the call may change
  } cases[] = {
      {"timer3_delay_ms", {1}, 3},       {"timer3_start", {}, 3},           {"timer3_stop", {}, 3},
      {"timer3_start_timeout", {20}, 3}, {"timer0_open_tick", {0, 100}, 0}, {"timer0_open_ms", {0, 5, 1}, 0},
      {"timer0_close", {}, 0},
  };
  const uint32_t dummy = make_handler(BIT_TIMER0, kData);
  for (Case& c : cases) {
    SCOPED_TRACE(c.fn);
    // The table cannot hold the handler's address, which is known only at run time, so its 0 is
    // replaced here. Converting to std::string makes the comparison one of text, not of pointers.
    if (c.fn == std::string("timer0_open_tick") || c.fn == std::string("timer0_open_ms")) c.args[0] = dummy;
    const uint32_t before = start_others(c.own);
    const uint32_t own_field = c.own == 0 ? 0x1Fu : 0xFu << kFields[c.own];
    const uint32_t t4_before = reg_read(TCNTO4);
    std::vector<BusAccess> log;
    if (c.args.empty())
      log = recording([&] { call(c.fn); });
    else if (c.args.size() == 1)
      log = recording([&] { call(c.fn, {c.args[0]}); });
    else if (c.args.size() == 2)
      log = recording([&] { call(c.fn, {c.args[0], c.args[1]}); });
    else
      log = recording([&] { call(c.fn, {c.args[0], c.args[1], c.args[2]}); });
    int tcon_writes = 0;
    for (const BusAccess& a : log) {
      if (!a.write || a.addr != TCON) continue;
      ++tcon_writes;
      // Each write is checked, not just the final value: a timer's start bit cleared for a moment
      // and then set again would pass a check of the end state.
      EXPECT_EQ(a.value & ~own_field, before & ~own_field) << std::hex << "TCON written 0x" << a.value;
    }
    EXPECT_GT(tcon_writes, 0);
    EXPECT_EQ(reg_read(TCON) & ~own_field, before & ~own_field);
    run_for(seconds(0.001));
    EXPECT_NE(reg_read(TCNTO4), t4_before) << "timer 4 stopped";
    call("timer0_close");
    // Stops the other timers too, so the next case starts from a clear TCON.
    reg_write(TCON, 0);
  }
}

// A timer-0 request left over from before (the source masked) is dropped
// in I_ISPC before timer 0 is unmasked: the handler first runs at the
// period's end, not at once.
TEST_F(TimersFw, OpenDropsAStaleTimer0Request) {
  call("timers_init");
  struct Case {
    const char* fn;
    uint32_t a1, a2;  // after the handler
  } cases[] = {{"timer0_open_ms", 20, 0}, {"timer0_open_tick", 50, 0}};
  // Both cases have a 20 ms period: 20 ms directly, and 50 ticks per second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    const uint32_t h = make_handler(BIT_TIMER0, kData);
    board().intc().raise(13);  // timer 0's source, still masked
    // Without a pending request the rest of the case would prove nothing.
    ASSERT_NE(reg_read(INTPND) & BIT_TIMER0, 0u);
    auto w = writes(recording([&] { call(c.fn, {h, c.a1, c.a2}); }));
    run_for(seconds(0.005));
    EXPECT_EQ(read32(kData), 0u) << "the stale request was served";
    // Now 30 ms after opening: past the first period's end at 20 ms and before a second one at 40
    // ms, so exactly one run is due.
    run_for(seconds(0.025));
    EXPECT_EQ(read32(kData), 1u) << "the first period's end";
    auto ispc = std::find(w.begin(), w.end(), std::make_pair(I_ISPC, BIT_TIMER0));
    auto msk = std::find_if(w.begin(), w.end(), [](const auto& p) { return p.first == INTMSK; });
    // Unmasking first would let the old request through before it is cleared.
    EXPECT_TRUE(ispc != w.end() && msk != w.end() && ispc < msk) << "I_ISPC before INTMSK";
    call("timer0_close");
  }
}

TEST_F(TimersFw, StopwatchCountsTenthsOfMillisecondsUpTo65535) {
  call("timer3_start");
  EXPECT_LE(*call("timer3_stop"), 2u);  // right after the start

  call("timer3_start");
  run_for(seconds(0.25));
  // One count is 0.1 ms, so 0.25 s reads 2500.
  EXPECT_NEAR(static_cast<double>(*call("timer3_stop")), 2500.0, 2.0);
  // Stopped: the count stands still and its start bit is clear.
  const uint32_t held = reg_read(TCNTO3);
  run_for(seconds(0.01));
  EXPECT_EQ(reg_read(TCNTO3), held);
  EXPECT_EQ(reg_read(TCON) & (1u << 16), 0u);

  call("timer3_start");
  // The full count of 65535 lasts 6.5535 s: 6.5 s is just short of it, and the further 0.06 s goes
  // past it.
  run_for(seconds(6.5));
  EXPECT_EQ(*call("timer3_timeout"), 0u);
  run_for(seconds(0.06));
  EXPECT_EQ(*call("timer3_timeout"), 1u);
  EXPECT_EQ(*call("timer3_stop"), 0xFFFFu);
}

TEST_F(TimersFw, TimeoutRunsOutAfterNTicksAndZeroDoesNotHang) {
  call("timer3_start_timeout", {50});  // 5 ms
  run_for(seconds(0.004));
  EXPECT_EQ(*call("timer3_timeout"), 0u);
  run_for(seconds(0.0015));
  EXPECT_EQ(*call("timer3_timeout"), 1u);

  // The 1 ms limit turns a hang into a failed assertion; a time-out of zero ticks must read as
  // already run out.
  ASSERT_TRUE(call("timer3_start_timeout", {0}, seconds(0.001)).has_value());
  EXPECT_EQ(*call("timer3_timeout"), 1u);
}

TEST_F(TimersFw, OpenTickChoosesTheRangeOfTps) {
  uint32_t h = make_handler(BIT_TIMER0, kData);
  // The cases sit on both sides of the limits 10, 100 and 1000. The count is the range's timer
  // rate divided by tps, rounded down: 400000 / 11 = 36363 and 4000000 / 101 = 39603. Moving to a
  // faster rate at each limit keeps counts large, and so precise, yet within 16 bits.
  struct Case {
    uint32_t tps, count, prescaler, divider;
  } cases[] = {{1, 40000, 0x31, 4}, {10, 4000, 0x31, 4}, {11, 36363, 4, 4},   {100, 4000, 4, 4},
               {101, 39603, 1, 2},  {1000, 4000, 1, 2},  {1001, 31968, 0, 0}, {65535, 488, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tps);
    call("timer0_open_tick", {h, c.tps});
    EXPECT_EQ(reg_read(TCNTB0), c.count);
    EXPECT_EQ(reg_read(TCFG0) & 0xFF, c.prescaler);
    EXPECT_EQ(reg_read(TCFG1) & 0xF, c.divider);
    EXPECT_EQ(reg_read(TCON) & 0xF, 0x9u);  // running, auto-reload
    EXPECT_EQ(reg_read(INTMSK) & (BIT_GLOBAL | BIT_TIMER0), 0u);
    EXPECT_EQ(read32(pISR_TIMER0), h);
  }
  // No rate: nothing is written, nothing divided.
  call("timer0_close");
  auto log = recording([&] { call("timer0_open_tick", {h, 0}); });
  EXPECT_TRUE(log.empty());
}

TEST_F(TimersFw, TickInterruptsArriveTpsTimesASecond) {
  uint32_t h = make_handler(BIT_TIMER0, kData);
  for (uint32_t tps : {1u, 10u, 100u, 1000u, 2000u}) {
    SCOPED_TRACE(tps);
    call("timer0_open_tick", {h, tps});
    // The extra 0.01 s leaves room for the slightly long periods; at 1 tps the third interrupt
    // comes just after 3 s.
    auto log = recording([&] { run_for(seconds(3.01)); });
    auto t = acks(log, BIT_TIMER0);
    ASSERT_GE(t.size(), 3 * tps);
    // For 10 tps this allows 30 or 31 interrupts: 3.01 * 10 cut to 30, plus one.
    EXPECT_LE(t.size(), static_cast<size_t>(3.01 * tps) + 1);
    // The worst case here is a count of 4000, which lasts 4001 ticks and so runs 0.025 % slow,
    // half the tolerance.
    EXPECT_NEAR(rate(t), tps, tps * 0.0005);  // a count of N lasts N + 1 timer ticks
    call("timer0_close");
  }
}

TEST_F(TimersFw, OpenMsRepeatsOrFiresOnceAndCloseRestoresTheFallback) {
  uint32_t h = make_handler(BIT_TIMER0, kData);
  call("timer0_open_ms", {h, 1000, 1});
  // Ten counts per millisecond, so 1000 ms gives 10000.
  EXPECT_EQ(reg_read(TCNTB0), 10000u);
  EXPECT_EQ(reg_read(TCON) & 0xF, 0x9u);
  auto t = acks(recording([&] { run_for(seconds(3.5)); }), BIT_TIMER0);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(to_seconds(t[2] - t[1]), 1.0, 0.0002);
  EXPECT_NEAR(to_seconds(t[1] - t[0]), 1.0, 0.0002);

  call("timer0_open_ms", {h, 200, 0});
  EXPECT_EQ(reg_read(TCON) & 0xF, 0x1u);
  Picos t0 = now();
  t = acks(recording([&] { run_for(seconds(1)); }), BIT_TIMER0);
  // A repeating timer would have fired about five times in this second.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NEAR(to_seconds(t[0] - t0), 0.2, 0.0005);

  call("timer0_open_ms", {h, 10, 1});
  call("timer0_close");
  EXPECT_EQ(read32(pISR_TIMER0), sym("isr_TIMER0_dummy"));
  EXPECT_NE(reg_read(INTMSK) & BIT_TIMER0, 0u);
  // Closing masks timer 0 alone; the global bit stays clear so that other sources are still
  // served.
  EXPECT_EQ(reg_read(INTMSK) & BIT_GLOBAL, 0u);
  EXPECT_EQ(reg_read(TCNTB0), 0u);
  EXPECT_EQ(reg_read(TCMPB0), 0u);
  // Long enough for fifty periods of the 10 ms timer. An interrupt still arriving would reach the
  // fallback handler, which reports with this text.
  run_for(seconds(0.5));
  EXPECT_TRUE(uart_output().find("ERROR FATAL") == std::string::npos);
}

TEST_F(TimersFw, OpenMsLongerThanTheCountIsCutToTheLongestPeriod) {
  uint32_t h = make_handler(BIT_TIMER0, kData);
  call("timer0_open_ms", {h, 6553, 0});
  // 6553 ms is the longest whole number of milliseconds that fits: 6554 would need 65540, above
  // 65535.
  EXPECT_EQ(reg_read(TCNTB0), 65530u);
  call("timer0_open_ms", {h, 10000, 0});
  // 10000 ms would need 100000 counts; keeping just the low 16 bits would give 34464, a much
  // shorter period, so the count must saturate.
  EXPECT_EQ(reg_read(TCNTB0), 0xFFFFu);
}

}  // namespace
}  // namespace ev40::test
