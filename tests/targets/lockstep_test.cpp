// The test programs of this folder and the example project on each core:
// mGBA's, ours, ours with the translator, the translator checked against
// ours at every block, and mGBA's and ours in lockstep (every instruction
// compared). Ours must end where mGBA's does with the same registers,
// cycles, instruction count and output, and the lockstep runs must find no
// difference on the way.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

struct Program {
  const char* name;
  BootMode mode;
};

struct Outcome {
  bool done = false;
  std::string uart;
  uint64_t cycles = 0;
  uint64_t instructions = 0;
  uint32_t regs[18] = {};
  std::string divergence;
  std::string stats;  // the core's --stats line
};

Outcome run(const Program& prog, CpuKind kind) {
  const CpuKind saved = Cpu::default_kind();
  Cpu::set_default_kind(kind);
  Outcome out;
  {
    TargetProgram p(prog.name, prog.mode);
    EXPECT_EQ(p.board().cpu().kind(), kind);
    out.done = p.run_to_done(seconds(1));
    out.uart = p.uart();
    out.cycles = p.board().cpu().cycles();
    out.instructions = p.board().cpu().instructions();
    for (unsigned r = 0; r < 18; ++r) out.regs[r] = p.board().cpu().reg(r);
    out.divergence = p.board().cpu().divergence();
    out.stats = p.board().cpu().stats();
  }
  Cpu::set_default_kind(saved);
  return out;
}

class Lockstep : public ::testing::TestWithParam<Program> {};

TEST_P(Lockstep, OurCoresEndLikeMgbasAndTheLockstepRunFindsNoDifference) {
  const Program& prog = GetParam();
  Outcome mgba = run(prog, CpuKind::Mgba);
  ASSERT_TRUE(mgba.done) << prog.name << " does not finish on mGBA's core";
  Outcome ours = run(prog, CpuKind::Interp);
  EXPECT_TRUE(ours.done);
  EXPECT_EQ(ours.uart, mgba.uart);
  EXPECT_EQ(ours.cycles, mgba.cycles);
  EXPECT_EQ(ours.instructions, mgba.instructions);
  EXPECT_GT(mgba.instructions, 1000u);
  for (unsigned r = 0; r < 18; ++r) EXPECT_EQ(ours.regs[r], mgba.regs[r]) << "register " << r;
  if (cpu_kind_available(CpuKind::Jit)) {
    Outcome jit = run(prog, CpuKind::Jit);
    EXPECT_TRUE(jit.done);
    EXPECT_EQ(jit.uart, mgba.uart);
    EXPECT_EQ(jit.cycles, mgba.cycles);
    EXPECT_EQ(jit.instructions, mgba.instructions);
    for (unsigned r = 0; r < 18; ++r) EXPECT_EQ(jit.regs[r], mgba.regs[r]) << "register " << r << " (jit)";
    Outcome jit_checked = run(prog, CpuKind::JitCheck);
    EXPECT_EQ(jit_checked.divergence, "");
    EXPECT_TRUE(jit_checked.done);
    EXPECT_EQ(jit_checked.cycles, mgba.cycles);
    EXPECT_EQ(jit_checked.instructions, mgba.instructions);
    EXPECT_EQ(jit_checked.uart, mgba.uart);
    // The check translates code the first time it runs: every instruction
    // the program executed ran in a checked block, none only in the
    // interpreter.
    unsigned long long in_blocks = 0, in_interp = 1;
    const size_t at = jit_checked.stats.find("of which ");
    ASSERT_NE(at, std::string::npos) << jit_checked.stats;
    ASSERT_EQ(std::sscanf(jit_checked.stats.c_str() + at, "of which %llu ran in translated blocks and %llu", &in_blocks,
                          &in_interp),
              2)
        << jit_checked.stats;
    EXPECT_GT(in_blocks, 1000u) << jit_checked.stats;
    EXPECT_EQ(in_interp, 0u) << jit_checked.stats;
  }
  Outcome both = run(prog, CpuKind::Check);
  EXPECT_EQ(both.divergence, "");
  EXPECT_TRUE(both.done);
  EXPECT_EQ(both.cycles, mgba.cycles);
  EXPECT_EQ(both.instructions, mgba.instructions);
  EXPECT_EQ(both.uart, mgba.uart);
}

INSTANTIATE_TEST_SUITE_P(Programs, Lockstep,
                         ::testing::Values(Program{"isa_arm", BootMode::Rom}, Program{"fiq", BootMode::Rom},
                                           Program{"fetch_timing", BootMode::Rom},
                                           Program{"picolibc_ram", BootMode::Ram}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ev40::test
