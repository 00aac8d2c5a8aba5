// Breakpoints in Thumb code: one on a word address is patched into memory
// and must stop there, and leave the run as it was, also for the
// instruction in the same word's other halfword.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(Breakpoint, OnAThumbInstructionAtAWordAddressStopsThereAndChangesNothing) {
  auto cycles_of_thumb_call = [](bool with_breakpoint) {
    TargetProgram p("fetch_timing");
    Cpu& cpu = p.board().cpu();
    Board& b = p.board();
    const uint32_t thumb = p.sym("thumb_nops") & ~1u;
    EXPECT_EQ(thumb % 4, 0u);
    auto run_to = [&](uint32_t addr) {
      cpu.add_breakpoint(addr);
      b.run_until(b.scheduler().now() + seconds(1));
      cpu.remove_breakpoint(addr);
      return cpu.pc() == addr;
    };
    EXPECT_TRUE(run_to(p.sym("call_1")));
    uint64_t before = cpu.cycles();
    if (with_breakpoint) {
      EXPECT_TRUE(run_to(thumb)) << "the breakpoint in Thumb code was not hit";
      EXPECT_EQ(cpu.cpsr() & 0x20, 0x20u) << "stopped in Thumb state";
    }
    EXPECT_TRUE(run_to(p.sym("ret_1")));
    return cpu.cycles() - before;
  };
  EXPECT_EQ(cycles_of_thumb_call(true), cycles_of_thumb_call(false));
}

// count_up's first instruction shares its word with the loop's first one,
// which the branch back reaches directly. A Thumb breakpoint (bit 0 set, as
// the function's symbol gives it) that stays set on count_up stops once and
// the loop runs as without it; one on the loop's halfword address stops at
// each of its ten rounds.
TEST(Breakpoint, OnAThumbInstructionLeavesTheOtherHalfwordOfItsWordAsItWas) {
  struct Case {
    const char* at;
    unsigned hits;
  } cases[] = {{"count_up", 1}, {"again", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    TargetProgram p("thumb_loop");
    Cpu& cpu = p.board().cpu();
    Board& b = p.board();
    const uint32_t count_up = p.sym("count_up") & ~1u;
    ASSERT_EQ(count_up % 4, 0u);
    ASSERT_EQ(p.sym("again") & ~1u, count_up + 2);
    const uint32_t bp = p.sym(c.at);  // count_up + 1 (a Thumb function), again = count_up + 2
    cpu.add_breakpoint(bp);
    cpu.add_breakpoint(p.sym("done"));
    unsigned hits = 0;
    for (int i = 0; i < 20 && cpu.pc() != p.sym("done"); ++i) {
      ASSERT_EQ(b.run_until(b.scheduler().now() + seconds(0.1)), StopReason::Breakpoint);
      if (cpu.pc() == (bp & ~1u)) ++hits;
    }
    EXPECT_EQ(cpu.pc(), p.sym("done"));
    EXPECT_EQ(hits, c.hits);
    EXPECT_EQ(p.word(p.sym("result")), 10u);
  }
}

}  // namespace
}  // namespace ev40::test
