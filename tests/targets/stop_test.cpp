// STOP mode: MCLK stops, so the timers cannot wake the CPU; a key on the
// keypad (EINT1) does, and the timer runs on afterwards.
#include <gtest/gtest.h>

#include "devices/clkpower.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(PowerModes, StopIsWokenByAnExternalInterruptOnly) {
  TargetProgram p("stop");
  Cpu& cpu = p.board().cpu();
  cpu.add_breakpoint(p.sym("stop_write"));
  p.board().run_until(seconds(0.1));
  cpu.remove_breakpoint(p.sym("stop_write"));
  ASSERT_EQ(cpu.pc(), p.sym("stop_write"));
  auto at = [&](const char* s) { return p.word(p.sym(s)); };
  // 50 ms in STOP: timer 0 would have asked 50 times.
  Picos t0 = p.board().scheduler().now();
  p.board().run_until(t0 + seconds(0.05));
  EXPECT_TRUE(cpu.halted());
  EXPECT_TRUE(p.board().clock().in_stop());
  EXPECT_EQ(at("timer_irqs"), 0u);
  EXPECT_EQ(at("eint1_irqs"), 0u);
  // A key wakes it: EINT1's handler runs, then the program, then the timer
  // comes back.
  p.board().set_key(4, true);
  ASSERT_TRUE(p.run_to_done(seconds(0.1)));
  EXPECT_FALSE(p.board().clock().in_stop());
  EXPECT_EQ(at("eint1_irqs"), 1u);
  EXPECT_EQ(at("timer_irqs_at_wake"), 0u) << "the timer did not count while stopped";
  EXPECT_GE(at("timer_irqs"), 3u);
}

}  // namespace
}  // namespace ev40::test
