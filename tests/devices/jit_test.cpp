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
    if (std::sscanf(cpu.stats().c_str(), "jit: %llu instructions counted, of which %llu", &all, &in_blocks) != 2)
      return 0;
    return in_blocks;
  }
};

// At 0x0C000000. A routine called 80 times is patched after the 40th call
// (add r0, r0, #1 -> add r0, r0, #16). Then, 60 times round a loop: a
// store of "mov r5, #k" to the word three instructions ahead is seen when
// that word executes; a store of "mov r6, #k" to the next word is not (it
// is already in the pipeline), so that word runs with the previous pass's
// k. Both loops run long enough to be translated.
const std::vector<uint32_t> kSelfModifying = {
    0xE3A00000,  // mov r0, #0
    0xE3A04000,  // mov r4, #0
    0xEB00003C,  // loop: bl routine
    0xE2844001,  // add r4, r4, #1
    0xE3540028,  // cmp r4, #40
    0x059F1048,  // ldreq r1, =0xE2800010
    0x059F2048,  // ldreq r2, =routine
    0x05821000,  // streq r1, [r2]
    0xE3540050,  // cmp r4, #80
    0x1AFFFFF7,  // bne loop
    0xE59F803C,  // ldr r8, =0xE3A05000 (mov r5, #0)
    0xE59F903C,  // ldr r9, =0xE3A06000 (mov r6, #0)
    0xE3A04000,  // mov r4, #0
    0xE2844001,  // loop2: add r4, r4, #1
    0xE1881004,  // orr r1, r8, r4
    0xE1893004,  // orr r3, r9, r4
    0xE58F1004,  // str r1, [pc, #4]   -> 0x4C
    0xE3A05001,  // mov r5, #1
    0xE3A06001,  // mov r6, #1
    0xE3A05002,  // 0x4C: mov r5, #2 (replaced before it runs)
    0xE50F3004,  // str r3, [pc, #-4]  -> 0x54, already fetched
    0xE3A06003,  // 0x54: mov r6, #3 (replaced for the next pass)
    0xE354003C,  // cmp r4, #60
    0x1AFFFFF4,  // bne loop2
    0xEAFFFFFE,  // done: b done
    0xE2800010, 0x0C000100, 0xE3A05000, 0xE3A06000,
};
const std::vector<uint32_t> kRoutine = {
    0xE2800001,  // add r0, r0, #1
    0xE1A0F00E,  // mov pc, lr
};

TEST(Jit, CodeThatRewritesItselfRunsItsNewWords) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
    SCOPED_TRACE(cpu_kind_name(kind));
    Rig r(kind);
    r.load(kSdramBase, kSelfModifying);
    r.load(kSdramBase + 0x100, kRoutine);
    r.cpu.reset();
    r.cpu.set_pc(kSdramBase);
    r.cpu.run_until(seconds(200e-6));
    EXPECT_EQ(r.cpu.divergence(), "");
    EXPECT_EQ(r.cpu.pc(), kSdramBase + 0x60);
    EXPECT_EQ(r.cpu.reg(0), 40u * 1 + 40u * 16);
    EXPECT_EQ(r.cpu.reg(5), 60u);
    EXPECT_EQ(r.cpu.reg(6), 59u);
    EXPECT_EQ(r.word(kSdramBase + 0x54), 0xE3A06000u | 60);
    EXPECT_EQ(r.word(kSdramBase + 0x100), 0xE2800010u);
    if (kind != CpuKind::Interp) {
      EXPECT_GT(r.translated(), 500u);
      EXPECT_EQ(r.cpu.stats().find(" 0 dropped by writes"), std::string::npos);  // code was dropped and redone
    }
  }
}

TEST(Jit, CodeADebuggerPokesIsTranslatedAgain) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  Rig r(CpuKind::Jit);
  r.load(0, {0xE3A00001,    // mov r0, #1
             0xE2811001,    // add r1, r1, #1
             0xEAFFFFFC});  // b 0
  r.cpu.reset();
  r.cpu.run_until(seconds(50e-6));
  EXPECT_EQ(r.cpu.reg(0), 1u);
  const unsigned long long before = r.translated();
  EXPECT_GT(before, 1000u);
  ASSERT_TRUE(r.bus.poke(0, 0xE3A00002, 4));  // mov r0, #2
  r.cpu.run_until(seconds(100e-6));
  EXPECT_EQ(r.cpu.reg(0), 2u);
  EXPECT_GT(r.translated(), before + 1000u);
  // A block load over the code (a debugger's `load`) as well.
  const uint8_t mov3[4] = {0x03, 0x00, 0xA0, 0xE3};  // mov r0, #3
  ASSERT_TRUE(r.bus.poke_block(0, mov3, 4));
  r.cpu.run_until(seconds(150e-6));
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
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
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
  EXPECT_GT(jit.translated(), 200u);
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
