// Instruction fetches cost the transfers of their own width: a Thumb
// instruction is one halfword on the 16-bit ROM and SDRAM buses, an ARM
// instruction two.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(FetchTiming, ArmAndThumbNopsAtTheirBusWidthsCycleCounts) {
  TargetProgram p("fetch_timing");
  Cpu& cpu = p.board().cpu();
  auto run_to = [&](uint32_t addr) {
    cpu.add_breakpoint(addr);
    p.board().run_until(p.board().scheduler().now() + seconds(1));
    cpu.remove_breakpoint(addr);
    return cpu.pc() == addr;
  };
  ASSERT_TRUE(run_to(p.sym("copied")));
  // Per NOP, in sequence: the memory controller's settings of the start-up
  // code give the ROM 6 cycles a halfword (Tacc 6, no page mode) and the
  // SDRAM 1 cycle for each halfword after the first of a burst. The BX
  // there and back adds a few dozen cycles to the 4000 NOPs.
  struct Case {
    const char* what;
    double cycles_per_nop;
  } cases[] = {{"ARM from ROM", 12}, {"Thumb from ROM", 6}, {"ARM from SDRAM", 2}, {"Thumb from SDRAM", 1}};
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_TRUE(run_to(p.sym("call_" + std::to_string(i)))) << cases[i].what;
    uint64_t before = cpu.cycles();
    ASSERT_TRUE(run_to(p.sym("ret_" + std::to_string(i)))) << cases[i].what;
    double per_nop = static_cast<double>(cpu.cycles() - before) / 4000.0;
    EXPECT_NEAR(per_nop, cases[i].cycles_per_nop, 0.03) << cases[i].what;
  }
}

}  // namespace
}  // namespace ev40::test
