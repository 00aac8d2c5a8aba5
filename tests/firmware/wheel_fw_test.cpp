// Wheel emulator on the emulated board: timer-4 pulses at the speed index,
// the push-button machine stepping the index, auto-repeat, standstill, and
// a button hold given as a script action.
#include <gtest/gtest.h>

#include "firmware/irq_stubs.h"
#include "frontends/script.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr uint32_t pISR_TIMER4 = 0x0C7FFF44, pISR_PB = 0x0C7FFF74;
constexpr uint32_t BIT_TIMER4 = 0x200, BIT_TIMER5 = 0x100, BIT_PB = 0x200000, BIT_GLOBAL = 0x4000000;
// One count of timers 4 and 5: 64 MHz / 256 / 16.
constexpr double kCount = 64e-6;

enum class Press { Left, Right, Both };

class WheelFw : public StubbedFirmwareTest {
 protected:
  void SetUp() override {
    StubbedFirmwareTest::SetUp();
    boot_to_main();
    call("sys_init");
    go_idle();
    pulse_ = make_handler(BIT_TIMER4, kData);
  }
  void start(uint32_t index) { call("startWheelEmulator", {pulse_, index}); }
  uint8_t ci() { return read8(sym("ci")); }
  // Buttons go down `at` seconds from now and up `hold` seconds later.
  void press(Press which, double at, double hold) {
    Picos t = now() + seconds(at);
    for (Button b : {Button::Left, Button::Right}) {
      if (which == Press::Left && b == Button::Right) continue;
      if (which == Press::Right && b == Button::Left) continue;
      board().scheduler().schedule_at(t, [this, b](Picos) { board().set_button(b, true); });
      board().scheduler().schedule_at(t + seconds(hold), [this, b](Picos) { board().set_button(b, false); });
    }
  }
  // Records device accesses while the board runs for `dt`.
  std::vector<BusAccess> run_recorded(double dt) {
    return recording([&] { run_for(seconds(dt)); });
  }
  static std::vector<double> gaps(const std::vector<Picos>& t) {
    std::vector<double> g;
    for (size_t i = 1; i < t.size(); ++i) g.push_back(to_seconds(t[i] - t[i - 1]));
    return g;
  }

  uint32_t pulse_ = 0;
};

TEST_F(WheelFw, StartProgramsTimersButtonsAndPulsesEvery072s) {
  auto log = recording([&] { start(10); });
  // Register steps in order: (address, value written).
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {CLKCON, 0x7FF8},
      {TCFG0, 0x00FF0000},
      {TCFG1, 0x00030000},
      {TCFG1, 0x00330000},
      {TCNTB4, 0},
      {TCON, 0x00A00000},
      {INTMSK, 0x07FFFFFF},
      {TCNTB5, 0},
      {TCON, 0x02A00000},
      {INTMSK, 0x07FFFFFF},
      {PCONG, 0xF5FF},
      {PUPG, 0x30},
      {EXTINT, 0x22000220},
      {EXTINTPND, 0xC},
      {I_ISPC, BIT_PB},
      {INTMSK, 0x07FFFFFF & ~(BIT_GLOBAL | BIT_PB)},
      {TCNTB4, 11250},
      {TCON, 0x02A00000},
      {TCON, 0x02900000},
      {I_ISPC, BIT_TIMER4},
      {INTMSK, 0x07FFFFFF & ~(BIT_GLOBAL | BIT_PB | BIT_TIMER4)}};
  EXPECT_EQ(writes(log), expected);
  EXPECT_EQ(read32(pISR_TIMER4), pulse_);
  EXPECT_EQ(read32(pISR_PB), sym("pbs_down_isr"));
  EXPECT_NE(reg_read(INTMSK) & BIT_TIMER5, 0u);

  Picos t0 = now();
  auto t = acks(run_recorded(3.0), BIT_TIMER4);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_NEAR(to_seconds(t[0] - t0), 11251 * kCount, 20e-6);  // a count of N lasts N + 1 timer counts
  for (double g : gaps(t)) EXPECT_NEAR(g, 0.72, 0.0001);
}

TEST_F(WheelFw, StartMakesItsReadModifyWritesWithInterruptsOff) {
  // The keypad and tick handlers also rewrite TCON, TCFG0/1 and INTMSK.
  unsigned accesses = 0, with_irq_on = 0;
  board().bus().set_tracer([&](const BusAccess&) {
    ++accesses;
    if (!(board().cpu().cpsr() & 0x80)) ++with_irq_on;
  });
  start(10);
  board().bus().set_tracer(nullptr);
  EXPECT_GT(accesses, 30u);
  EXPECT_EQ(with_irq_on, 0u);
  EXPECT_EQ(board().cpu().cpsr() & 0x80, 0u);  // the caller's state is back
}

TEST_F(WheelFw, AShortPressStepsTheIndexOnce) {
  struct Case {
    const char* what;
    uint32_t from;
    Press button;
    uint8_t index;
    uint32_t count;
  } cases[] = {
      {"right", 10, Press::Right, 11, 10227},         {"left", 10, Press::Left, 9, 12500},
      {"both: left wins", 10, Press::Both, 9, 12500}, {"down to index 1", 2, Press::Left, 1, 65535},
      {"top stays", 99, Press::Right, 99, 1136},      {"bottom stays", 0, Press::Left, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.from);
    press(c.button, 0.05, 0.5);
    run_for(seconds(1));
    EXPECT_EQ(ci(), c.index);
    EXPECT_EQ(reg_read(TCNTB4), c.count);
    EXPECT_EQ(read32(pISR_PB), sym("pbs_down_isr"));  // back to waiting for a press
  }
}

TEST_F(WheelFw, EachHandlerOfTheButtonMachineWritesItsStepsInOrder) {
  constexpr uint32_t pISR_TIMER5 = 0x0C7FFF40, BIT_LEFTPB = 0x4, BIT_RIGHTPB = 0x8;
  start(10);
  const uint32_t down = sym("pbs_down_isr"), up = sym("pbs_up_isr"), t5_down = sym("timer5_down_isr"),
                 t5_auto = sym("timer5_autoinc_isr"), t5_up = sym("timer5_up_isr");
  std::vector<BusAccess> log;
  board().bus().set_tracer([&](const BusAccess& a) {
    if (a.pc < 0x0C000000 || a.pc >= 0x0C100000) log.push_back(a);  // the firmware's, not the test stubs'
  });
  Picos t0 = now();
  press(Press::Right, 0.05, 1.2);
  // The machine's state between the handlers: the handler entries, the edge
  // and the masks of the buttons and of timer 5.
  struct Stage {
    const char* what;
    double at;
    uint32_t pb, timer5;  // 0: not checked
    uint32_t edge;
    bool pb_masked, timer5_masked;
  } stages[] = {
      {"waiting for press", 0.04, down, 0, 0x22, false, true},
      {"press debounce", 0.065, down, t5_down, 0x22, true, false},
      {"hold wait", 0.5, up, t5_auto, 0x44, false, false},
      {"auto-repeat", 1.15, up, t5_auto, 0x44, false, false},
      {"release debounce", 1.3, up, t5_up, 0x44, true, false},
      {"waiting for press again", 1.5, down, 0, 0x22, false, true},
  };
  for (const Stage& s : stages) {
    SCOPED_TRACE(s.what);
    run_for(t0 + seconds(s.at) - now());
    EXPECT_EQ(read32(pISR_PB), s.pb);
    if (s.timer5) {
      EXPECT_EQ(read32(pISR_TIMER5), s.timer5);
    }
    EXPECT_EQ(reg_read(EXTINT) >> 24, s.edge);
    EXPECT_EQ((reg_read(INTMSK) & BIT_PB) != 0, s.pb_masked);
    EXPECT_EQ((reg_read(INTMSK) & BIT_TIMER5) != 0, s.timer5_masked);
  }
  board().bus().set_tracer(nullptr);

  // The writes of each handler run (a burst of accesses), with the flags
  // cleared before the requests and BIT_PB or BIT_TIMER5 acknowledged last.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs;
  Picos last = 0;
  for (const BusAccess& a : log) {
    if (runs.empty() || a.time - last > 50 * kPsPerUs) runs.emplace_back();
    last = a.time;
    if (a.write) runs.back().emplace_back(a.addr, a.value);
  }
  std::erase_if(runs, [](const auto& r) { return r.empty(); });  // runs of reads only
  // INTMSK with timer 4 and the buttons open, as start left it.
  const uint32_t open = 0x07FFFFFF & ~(BIT_GLOBAL | BIT_PB | BIT_TIMER4);
  const uint32_t t5_open = open & ~BIT_TIMER5;
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> expected = {
      // pbs_down_isr: the right button is down
      {{INTMSK, open | BIT_PB},
       {TCNTB5, 469},
       {TCON, 0x02900000},
       {TCON, 0x01900000},
       {I_ISPC, BIT_TIMER5},
       {INTMSK, t5_open | BIT_PB},
       {EXTINTPND, BIT_RIGHTPB},
       {I_ISPC, BIT_PB}},
      // timer5_down_isr: index 11, the 1 s hold, the release edge
      {{TCNTB4, 10227},
       {TCON, 0x01A00000},
       {TCON, 0x01900000},
       {TCNTB5, 15625},
       {TCON, 0x02900000},
       {TCON, 0x01900000},
       {EXTINT, 0x44000220},
       {EXTINTPND, BIT_LEFTPB | BIT_RIGHTPB},
       {I_ISPC, BIT_PB},
       {INTMSK, t5_open},
       {I_ISPC, BIT_TIMER5}},
      // timer5_autoinc_isr after the hold: index 12
      {{TCNTB4, 9375},
       {TCON, 0x01A00000},
       {TCON, 0x01900000},
       {TCNTB5, 1563},
       {TCON, 0x02900000},
       {TCON, 0x01900000},
       {I_ISPC, BIT_TIMER5}},
      // timer5_autoinc_isr after one repeat period: index 13
      {{TCNTB4, 8654},
       {TCON, 0x01A00000},
       {TCON, 0x01900000},
       {TCNTB5, 1563},
       {TCON, 0x02900000},
       {TCON, 0x01900000},
       {I_ISPC, BIT_TIMER5}},
      // pbs_up_isr: the button reads released, so no flag is cleared here
      {{INTMSK, t5_open | BIT_PB}, {TCNTB5, 1563}, {TCON, 0x02900000}, {TCON, 0x01900000}, {I_ISPC, BIT_PB}},
      // timer5_up_isr: back to the press edge, both flags cleared before the unmask
      {{INTMSK, open | BIT_PB},
       {EXTINT, 0x22000220},
       {EXTINTPND, BIT_LEFTPB | BIT_RIGHTPB},
       {I_ISPC, BIT_PB},
       {INTMSK, open},
       {I_ISPC, BIT_TIMER5}},
  };
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(ci(), 13);
}

TEST_F(WheelFw, HoldingRightFrom95RepeatsUpTo99) {
  start(95);
  Picos t0 = now() + seconds(0.1);
  press(Press::Right, 0.1, 2.0);
  auto steps = writes_of(run_recorded(3.0), TCNTB4);
  // 96 after the 30 ms debounce, 97 after the 1 s hold, then every 100 ms.
  const std::pair<double, uint32_t> first[] = {{0.030, 1172}, {1.030, 1160}, {1.130, 1148}, {1.230, 1136}};
  ASSERT_GE(steps.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(to_seconds(steps[i].first - t0), first[i].first, 0.0005) << i;
    EXPECT_EQ(steps[i].second, first[i].second) << i;
  }
  for (size_t i = 4; i < steps.size(); ++i) EXPECT_EQ(steps[i].second, 1136u);  // only restarts at 99
  EXPECT_LT(to_seconds(steps.back().first - t0), 2.0);                          // none after the release
  EXPECT_EQ(steps.size(), 11u);
  EXPECT_EQ(ci(), 99);
}

TEST_F(WheelFw, NoPulseDuringAutoRepeatAtIndex50AndPulsesResumeAfterRelease) {
  start(50);
  // A glitch shorter than the debounce: the index stays, the machine goes on
  // to the hold wait and auto-repeat, restarting timer 4 every 100 ms.
  Picos t0 = now();
  press(Press::Right, 0.0, 0.010);
  std::vector<BusAccess> log;
  board().bus().set_tracer([&](const BusAccess& a) { log.push_back(a); });
  run_for(seconds(3.0));
  auto quiet = acks(log, BIT_TIMER4);
  for (Picos p : quiet) EXPECT_LT(to_seconds(p - t0), 1.1);
  EXPECT_EQ(ci(), 50);
  // Right after a repeat step, a short press and release: the release
  // debounce replaces the repeat, so that step was the last.
  size_t seen = writes_of(log, TCNTB4).size();
  while (writes_of(log, TCNTB4).size() == seen) run_for(seconds(0.001));
  Picos last_step = writes_of(log, TCNTB4).back().first;
  press(Press::Right, 0.005, 0.020);
  log.clear();
  run_for(seconds(1.0));
  board().bus().set_tracer(nullptr);
  EXPECT_TRUE(writes_of(log, TCNTB4).empty());
  auto t = acks(log, BIT_TIMER4);
  ASSERT_GE(t.size(), 5u);
  EXPECT_NEAR(to_seconds(t[0] - last_step), 2251 * kCount, 0.0002);  // 144 ms after the last step
  for (double g : gaps(t)) EXPECT_NEAR(g, 0.144, 0.0001);
  EXPECT_EQ(ci(), 50);
  EXPECT_EQ(read32(pISR_PB), sym("pbs_down_isr"));
}

TEST_F(WheelFw, StandstillAtIndexZeroThenPulsesFromIndexOne) {
  start(0);
  EXPECT_EQ(reg_read(TCNTB4), 0u);
  EXPECT_EQ(reg_read(TCON) & 0x00100000u, 0u);  // timer 4 not running
  EXPECT_TRUE(acks(run_recorded(10.0), BIT_TIMER4).empty());

  press(Press::Right, 0.0, 0.2);
  auto log = run_recorded(10.0);
  auto steps = writes_of(log, TCNTB4);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].second, 65535u);
  auto t = acks(log, BIT_TIMER4);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NEAR(to_seconds(t[0] - steps[0].first), 65536 * kCount, 0.0002);  // 4.194 s: 1.72 km/h
  EXPECT_NEAR(to_seconds(t[1] - t[0]), 65536 * kCount, 0.0001);
}

TEST_F(WheelFw, ScriptedRightHoldRaisesThePulseRate) {
  start(10);
  ASSERT_LT(now(), seconds(1));
  std::string err;
  auto script = parse_script("at 1 button right for 2.5\n", "hold.script", err);
  ASSERT_TRUE(script) << err;
  schedule_script(board(), *script, nullptr, nullptr);
  auto t = acks(run_recorded(8.0 - to_seconds(now())), BIT_TIMER4);
  // A 2.5 s press steps 2 + (2.5 - 1.03) / 0.1 = 16 times: 26 km/h.
  EXPECT_EQ(ci(), 26);
  std::vector<Picos> before, after;
  for (Picos p : t) {
    if (p < seconds(1)) before.push_back(p);
    if (p > seconds(3.6)) after.push_back(p);
  }
  ASSERT_GE(after.size(), 10u);
  for (double g : gaps(after)) EXPECT_NEAR(g, 7.2 / 26, 0.0005);
  ASSERT_FALSE(before.empty());
  // No pulse while the index ran up every 100 ms (periods above 100 ms never end).
  for (Picos p : t) EXPECT_FALSE(p > seconds(2.2) && p < seconds(3.5)) << to_seconds(p);
}

}  // namespace
}  // namespace ev40::test
