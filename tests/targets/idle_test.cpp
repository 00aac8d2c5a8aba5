// Power modes: IDLE stops the CPU until an interrupt.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(PowerModes, IdleStopsTheCpuUntilAnInterruptWakesIt) {
  for (bool skip : {true, false}) {
    TargetProgram p("idle");
    Cpu& cpu = p.board().cpu();
    cpu.set_idle_skip(skip);
    cpu.set_count_instructions(true);
    // From the first write of the IDLE bit on.
    cpu.add_breakpoint(p.sym("idle_write"));
    p.board().run_until(seconds(1));
    cpu.remove_breakpoint(p.sym("idle_write"));
    ASSERT_EQ(cpu.pc(), p.sym("idle_write"));
    const Picos t0 = p.board().scheduler().now();
    const uint64_t n0 = cpu.instructions();
    cpu.add_breakpoint(p.sym("done"));
    p.board().run_until(seconds(1));
    ASSERT_EQ(cpu.pc(), p.sym("done")) << "idle skipping " << skip;
    auto at = [&](const char* s) { return p.word(p.sym(s)); };
    // Ten times: asleep until timer 0's next request (every 1 ms), then the
    // handler, then on after the write.
    EXPECT_EQ(at("wakes"), 10u);
    EXPECT_EQ(at("irqs"), 10u);
    EXPECT_EQ(at("clkcon_after") & 4, 0u) << "the IDLE bit clears itself";
    double ms = static_cast<double>(p.board().scheduler().now() - t0) / kPsPerMs;
    EXPECT_GT(ms, 9.0) << "the first wake within 1 ms, nine more 1 ms apart";
    EXPECT_LT(ms, 10.1);
    // A busy wait would have run some 60 000 instructions a millisecond;
    // asleep the core runs only the handler and the loop, ten times.
    EXPECT_LT(cpu.instructions() - n0, 400u);
    EXPECT_GT(cpu.halted_cycles(), 9u * 64000u);
  }
}

}  // namespace
}  // namespace ev40::test
