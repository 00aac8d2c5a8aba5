// The dynamic translator (--cpu jit) on small hand-assembled programs:
// code that rewrites itself, code a debugger pokes, and runs stopped at
// many instruction boundaries, against the interpreter and against the
// values the programs must compute.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40 {
namespace {

struct Rig {
  Scheduler sched;
  Bus bus{sched};
  Cpu cpu;
  explicit Rig(CpuKind kind) : cpu(bus, sched, kind) {
    bus.set_logger(nullptr);
    for (unsigned b = 0; b < 8; ++b) bus.set_bank_timing(b, BankTiming{4, 2, 1});
  }
  void load(uint32_t addr, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
      bus.poke(addr, w, 4);
      addr += 4;
    }
  }
  uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(bus.peek(addr, 4, v));
    return v;
  }
  // Instructions the translated blocks ran, from the core's --stats line.
  unsigned long long translated() const {
    unsigned long long all = 0, in_blocks = 0;
    if (std::sscanf(cpu.stats().c_str(), "jit: %llu instructions executed, %llu", &all, &in_blocks) != 2) return 0;
    return in_blocks;
  }
};

// At 0x0C000000. A routine called four times is patched after the second
// call (add r0, r0, #1 -> add r0, r0, #16); then a store to the word three
// instructions ahead is seen when it executes, a store to the next word is
// not (that word is already in the pipeline).
const std::vector<uint32_t> kSelfModifying = {
    0xE3A00000,  // mov r0, #0
    0xE3A04000,  // mov r4, #0
    0xEB00003C,  // loop: bl routine
    0xE2844001,  // add r4, r4, #1
    0xE3540002,  // cmp r4, #2
    0x059F1034,  // ldreq r1, =0xE2800010
    0x059F2034,  // ldreq r2, =routine
    0x05821000,  // streq r1, [r2]
    0xE3540004,  // cmp r4, #4
    0x1AFFFFF7,  // bne loop
    0xE59F1028,  // ldr r1, =0xE3A05007 (mov r5, #7)
    0xE59F3028,  // ldr r3, =0xE3A06009 (mov r6, #9)
    0xE58F1004,  // str r1, [pc, #4]   -> 0x3C
    0xE3A05001,  // mov r5, #1
    0xE3A06001,  // mov r6, #1
    0xE3A05002,  // 0x3C: mov r5, #2 (replaced before it runs)
    0xE50F3004,  // str r3, [pc, #-4]  -> 0x44, already fetched
    0xE3A06003,  // 0x44: mov r6, #3
    0xE3A07001,  // mov r7, #1
    0xEAFFFFFE,  // done: b done
    0xE2800010, 0x0C000100, 0xE3A05007, 0xE3A06009,
};
const std::vector<uint32_t> kRoutine = {
    0xE2800001,  // add r0, r0, #1
    0xE1A0F00E,  // mov pc, lr
};

TEST(Jit, CodeThatRewritesItselfRunsItsNewWords) {
  for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit}) {
    SCOPED_TRACE(cpu_kind_name(kind));
    Rig r(kind);
    r.load(kSdramBase, kSelfModifying);
    r.load(kSdramBase + 0x100, kRoutine);
    r.cpu.reset();
    r.cpu.set_pc(kSdramBase);
    r.cpu.run_until(seconds(20e-6));
    EXPECT_EQ(r.cpu.pc(), kSdramBase + 0x4C);
    EXPECT_EQ(r.cpu.reg(0), 1u + 1u + 16u + 16u);
    EXPECT_EQ(r.cpu.reg(5), 7u);
    EXPECT_EQ(r.cpu.reg(6), 3u);
    EXPECT_EQ(r.cpu.reg(7), 1u);
    EXPECT_EQ(r.word(kSdramBase + 0x44), 0xE3A06009u);
    if (kind == CpuKind::Jit) {
      EXPECT_GT(r.translated(), 20u);
    }
  }
}

TEST(Jit, CodeADebuggerPokesIsTranslatedAgain) {
  Rig r(CpuKind::Jit);
  r.load(0, {0xE3A00001,    // mov r0, #1
             0xE2811001,    // add r1, r1, #1
             0xEAFFFFFC});  // b 0
  r.cpu.reset();
  r.cpu.run_until(seconds(5e-6));
  EXPECT_EQ(r.cpu.reg(0), 1u);
  const unsigned long long before = r.translated();
  EXPECT_GT(before, 100u);
  ASSERT_TRUE(r.bus.poke(0, 0xE3A00002, 4));  // mov r0, #2
  r.cpu.run_until(seconds(10e-6));
  EXPECT_EQ(r.cpu.reg(0), 2u);
  EXPECT_GT(r.translated(), before + 100u);
  // A block load over the code (a debugger's `load`) as well.
  const uint8_t mov3[4] = {0x03, 0x00, 0xA0, 0xE3};  // mov r0, #3
  ASSERT_TRUE(r.bus.poke_block(0, mov3, 4));
  r.cpu.run_until(seconds(15e-6));
  EXPECT_EQ(r.cpu.reg(0), 3u);
}

// ARM and Thumb, loads and stores, a conditional move, a multiply, state
// changes through BX: runs forever.
const std::vector<uint32_t> kMixed = {
    0xE3A0D6C1, 0xE3A00000, 0xE3A01001, 0xE3A04000, 0xE0800001, 0xE0211180, 0xE52D0004,
    0xE49D2004, 0xE0923001, 0x43A03005, 0xE0050193, 0xE2844001, 0xE3140007, 0x1AFFFFF5,
    0xE28F6001, 0xE12FFF16, 0x00493003, 0xBC0CB403, 0xA6013C01, 0x46C04730, 0xEAFFFFEE,
};

TEST(Jit, RunsStoppedAnywhereEndWhereTheInterpretersDo) {
  Rig ref(CpuKind::Interp), jit(CpuKind::Jit);
  for (Rig* r : {&ref, &jit}) {
    r->load(kSdramBase, kMixed);
    r->cpu.reset();
    r->cpu.set_pc(kSdramBase);
  }
  // Stops at irregular times land inside blocks, on either state.
  Picos t = 0;
  for (int k = 0; k < 200; ++k) {
    t += seconds(1e-9) * (37 + (k * 7919) % 311);
    ref.cpu.run_until(t);
    jit.cpu.run_until(t);
    ASSERT_EQ(jit.cpu.cycles(), ref.cpu.cycles()) << "stop " << k;
    for (unsigned n = 0; n < 18; ++n) ASSERT_EQ(jit.cpu.reg(n), ref.cpu.reg(n)) << "stop " << k << ", register " << n;
    ASSERT_EQ(jit.word(0x0C100000 - 4), ref.word(0x0C100000 - 4));
  }
  EXPECT_GT(jit.translated(), 500u);
  // And one instruction at a time from there.
  for (int k = 0; k < 100; ++k) {
    ref.cpu.step();
    jit.cpu.step();
    ASSERT_EQ(jit.cpu.cycles(), ref.cpu.cycles()) << "step " << k;
    for (unsigned n = 0; n < 18; ++n) ASSERT_EQ(jit.cpu.reg(n), ref.cpu.reg(n)) << "step " << k << ", register " << n;
  }
}

}  // namespace
}  // namespace ev40
