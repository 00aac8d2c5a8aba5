// Breakpoints in Thumb code: one on a word address is patched into memory
// like an ARM one and must stop there, and leave the run as it was.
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

}  // namespace
}  // namespace ev40::test
