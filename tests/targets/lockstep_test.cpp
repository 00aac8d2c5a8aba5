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
  EXPECT_GT(mgba.instructions, 1000u);
  // A core's run ends as mGBA's: finished, the same output, cycles and
  // count, and (for a core run alone) the same registers; a lockstep run
  // found no difference.
  auto ends_like_mgba = [&mgba](const Outcome& o, const char* core, bool registers) {
    EXPECT_EQ(o.divergence, "") << core;
    EXPECT_TRUE(o.done) << core;
    EXPECT_EQ(o.uart, mgba.uart) << core;
    EXPECT_EQ(o.cycles, mgba.cycles) << core;
    EXPECT_EQ(o.instructions, mgba.instructions) << core;
    if (registers) {
      for (unsigned r = 0; r < 18; ++r) EXPECT_EQ(o.regs[r], mgba.regs[r]) << "register " << r << " (" << core << ")";
    }
  };
  ends_like_mgba(run(prog, CpuKind::Interp), "interp", true);
  if (cpu_kind_available(CpuKind::Jit)) {
    ends_like_mgba(run(prog, CpuKind::Jit), "jit", true);
    Outcome jit_checked = run(prog, CpuKind::JitCheck);
    ends_like_mgba(jit_checked, "jit-check", false);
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
  ends_like_mgba(run(prog, CpuKind::Check), "check", false);
}

INSTANTIATE_TEST_SUITE_P(Programs, Lockstep,
                         ::testing::Values(Program{"isa_arm", BootMode::Rom}, Program{"fiq", BootMode::Rom},
                                           Program{"fetch_timing", BootMode::Rom},
                                           Program{"picolibc_ram", BootMode::Ram}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ev40::test
