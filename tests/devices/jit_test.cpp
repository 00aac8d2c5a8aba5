// The dynamic translator (--cpu jit) on small hand-assembled programs:
// code that rewrites itself, code a debugger pokes, and runs stopped at
// many instruction boundaries, against the interpreter and against the
// values the programs must compute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/code_patches.h"
#include "core/cpu.h"
#include "core/scheduler.h"
#include "cpu_rig.h"
#if EV40_WITH_JIT
#include "core/jit/code_buffer.h"
#endif

namespace ev40 {
namespace {

// Unless a test says otherwise, every bank 32 bits wide with a first
// access dearer than a sequential one (2 cycles against 1).
struct Rig : devtest::CpuRig {
  explicit Rig(CpuKind kind, BankTiming timing = BankTiming{4, 2, 1}) : CpuRig(timing, kind) {}
  // Block runs that left near the next event or the count's limit, and
  // the blocks translated to check before every instruction.
  std::pair<unsigned long long, unsigned long long> declined() const {
    const std::string s = cpu.stats();
    const size_t at = s.find(" flushes; ");
    unsigned long long runs = 0, checked = 0;
    if (at == std::string::npos ||
        std::sscanf(s.c_str() + at, " flushes; %llu block runs left near an event or the count's limit (%llu", &runs,
                    &checked) != 2)
      return {0, 0};
    return {runs, checked};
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

// kSelfModifying and kRoutine run on `kind` to their end: the sums and
// the words the program wrote (on the translator, code was dropped and
// translated again).
void expect_self_modifying_run(CpuKind kind) {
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
    EXPECT_EQ(r.cpu.stats().find(" 0 dropped by writes"), std::string::npos);
  }
}

TEST(Jit, CodeThatRewritesItselfRunsItsNewWords) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
    SCOPED_TRACE(cpu_kind_name(kind));
    expect_self_modifying_run(kind);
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

// Two routines in pages of their own (0x0C000400 and 0x0C000800), each
// called 120 times and rewritten once, the first after its 40th call
// (add r0, r0, #1 -> #16), the second after its 80th (add r1, r1, #1 ->
// #16): dropping the only block of one page leaves the other page's
// blocks watched, so each rewrite is seen.
TEST(Jit, RewritesInTwoPagesAreEachSeen) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  const std::vector<uint32_t> main = {
      0xE3A00000,  // 00 mov r0, #0
      0xE3A01000,  // 04 mov r1, #0
      0xE3A04000,  // 08 mov r4, #0
      0xEB0000FB,  // 0C loop: bl 0x400
      0xEB0001FA,  // 10 bl 0x800
      0xE2844001,  // 14 add r4, r4, #1
      0xE3540028,  // 18 cmp r4, #40
      0x059F2020,  // 1C ldreq r2, =0xE2800010
      0x059F3020,  // 20 ldreq r3, =0x0C000400
      0x05832000,  // 24 streq r2, [r3]
      0xE3540050,  // 28 cmp r4, #80
      0x059F2018,  // 2C ldreq r2, =0xE2811010
      0x059F3018,  // 30 ldreq r3, =0x0C000800
      0x05832000,  // 34 streq r2, [r3]
      0xE3540078,  // 38 cmp r4, #120
      0x1AFFFFF2,  // 3C bne loop
      0xEAFFFFFE,  // 40 done: b done
      0xE2800010, 0x0C000400, 0xE2811010, 0x0C000800,
  };
  for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
    SCOPED_TRACE(cpu_kind_name(kind));
    Rig r(kind);
    r.load(kSdramBase, main);
    r.load(kSdramBase + 0x400, {0xE2800001, 0xE1A0F00E});  // add r0, r0, #1; mov pc, lr
    r.load(kSdramBase + 0x800, {0xE2811001, 0xE1A0F00E});  // add r1, r1, #1; mov pc, lr
    r.cpu.reset();
    r.cpu.set_pc(kSdramBase);
    r.cpu.run_until(seconds(200e-6));
    EXPECT_EQ(r.cpu.divergence(), "");
    EXPECT_EQ(r.cpu.pc(), kSdramBase + 0x40);
    EXPECT_EQ(r.cpu.reg(0), 40u * 1 + 80u * 16);
    EXPECT_EQ(r.cpu.reg(1), 80u * 1 + 40u * 16);
    if (kind != CpuKind::Interp) {
      EXPECT_GT(r.translated(), 1000u);
      EXPECT_EQ(r.cpu.stats().find(" 0 dropped by writes"), std::string::npos);
    }
  }
}

#if EV40_WITH_JIT
// Translators made while one lives get this code buffer.
struct BufferSettings {
  jit::CodeBufferSettings saved = jit::code_buffer_settings();
  BufferSettings(jit::CodeBuffer::Mapping mapping, size_t size) { jit::code_buffer_settings() = {mapping, size}; }
  ~BufferSettings() { jit::code_buffer_settings() = saved; }
};

// 32 loops one after the other at 0x0C000000, each run 100 times: section
// k adds k + 1 to r0 per pass (r0 ends at 100 * (1 + ... + 32) = 52800), and
// stores and loads r0-r7 through r8 eight times per pass (a block of a
// few KB of host code each time: the loops' blocks fill a small code
// buffer several times over); then a trap.
std::vector<uint32_t> many_loops() {
  std::vector<uint32_t> w;
  w.push_back(0xE3A0840C);  // mov r8, #0x0C000000
  w.push_back(0xE2888601);  // add r8, r8, #0x100000
  for (uint32_t k = 0; k < 32; ++k) {
    w.push_back(0xE3A0C064);  // mov r12, #100
    const uint32_t loop = kSdramBase + 4 * static_cast<uint32_t>(w.size());
    w.push_back(0xE2800001 + k);  // add r0, r0, #k + 1
    for (int i = 0; i < 8; ++i) {
      w.push_back(0xE88800FF);                                 // stm r8, {r0-r7}
      w.push_back(0xE2811000 + k + static_cast<uint32_t>(i));  // add r1, r1, #k + i
      w.push_back(0xE89800FF);                                 // ldm r8, {r0-r7}
    }
    w.push_back(0xE25CC001);  // subs r12, r12, #1
    const uint32_t at = kSdramBase + 4 * static_cast<uint32_t>(w.size());
    w.push_back(0x1A000000u | (((loop - at - 8) >> 2) & 0x00FFFFFFu));  // bne loop
  }
  w.push_back(kUndefinedWord);
  return w;
}

// Either mapping of the code buffer, and a buffer that fills up many times
// within a run (everything translated goes, then the code is translated
// again): code that rewrites itself runs its new words, and a run through
// many blocks ends as the interpreter's (cycles, registers, memory), with
// the sums the program computes.
TEST(Jit, RunsFromEitherCodeMappingAndAcrossFullBuffers) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  struct Case {
    const char* what;
    jit::CodeBuffer::Mapping mapping;
    size_t size;  // 0: the smallest the translator takes (two blocks' room)
    bool flushes;
  };
  const Case cases[] = {
      {"dual mapping", jit::CodeBuffer::Mapping::Dual, jit::CodeBufferSettings{}.size, false},
      {"single mapping", jit::CodeBuffer::Mapping::Single, jit::CodeBufferSettings{}.size, false},
      {"dual mapping, small buffer", jit::CodeBuffer::Mapping::Dual, 0, true},
      {"single mapping, small buffer", jit::CodeBuffer::Mapping::Single, 0, true},
  };
  const std::vector<uint32_t> loops = many_loops();
  auto run_loops = [&](CpuKind kind) {
    auto r = std::make_unique<Rig>(kind);
    r->load(kSdramBase, loops);
    r->cpu.reset();
    r->cpu.set_trap(kSdramBase + 4 * static_cast<uint32_t>(loops.size() - 1));
    r->cpu.set_pc(kSdramBase);
    EXPECT_EQ(r->cpu.run_until(seconds(0.1)), StopReason::Trap);
    return r;
  };
  const auto ref = run_loops(CpuKind::Interp);
  EXPECT_EQ(ref->cpu.reg(0), 52800u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferSettings settings(c.mapping, c.size);
    for (CpuKind kind : {CpuKind::Jit, CpuKind::JitCheck}) {
      SCOPED_TRACE(cpu_kind_name(kind));
      expect_self_modifying_run(kind);

      const auto run = run_loops(kind);
      EXPECT_EQ(run->cpu.divergence(), "");
      EXPECT_EQ(run->cpu.cycles(), ref->cpu.cycles());
      for (unsigned n = 0; n < 17; ++n) EXPECT_EQ(run->cpu.reg(n), ref->cpu.reg(n)) << "register " << n;
      for (uint32_t a = kSdramBase + 0x100000; a < kSdramBase + 0x100020; a += 4) EXPECT_EQ(run->word(a), ref->word(a));
      const std::string stats = run->cpu.stats();
      EXPECT_GT(run->translated(), 32u * 60 * 27) << stats;  // most passes ran translated
      EXPECT_EQ(stats.find(" 0 flushes") == std::string::npos, c.flushes) << stats;
    }
  }
}
#endif  // EV40_WITH_JIT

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

// ---- the classes the translator emits inline, against the interpreter ----

// ARM encodings for the programs below.
constexpr uint32_t kAl = 0xE0000000u;
uint32_t mov_imm(unsigned rd, uint32_t v) {  // v must be an 8-bit value rotated by an even amount
  for (unsigned rot = 0; rot < 16; ++rot) {
    const uint32_t r = (v << (2 * rot)) | (rot ? v >> (32 - 2 * rot) : 0);
    if (r < 256) return kAl | 0x03A00000u | (rd << 12) | (rot << 8) | r;
  }
  ADD_FAILURE() << "no immediate for " << v;
  return 0;
}
uint32_t branch_to(uint32_t from, uint32_t to, unsigned cond = 0xE) {
  return (cond << 28) | 0x0A000000u | (((to - from - 8) >> 2) & 0x00FFFFFFu);
}

// A program: registers r0-r7 random, r8/r9 data pointers, r10/r11 small
// offsets, r12 the pass count, lr the loop's address; the body is run 64
// times (long enough to be translated), back by a direct or an indirect
// branch, then a trap stops the run.
struct RandomProgram {
  std::vector<uint32_t> words;
  uint32_t regs[8];
  uint32_t track_lo, track_len;  // a range whose writes the bus notes (as the LCD's framebuffer)
};
constexpr uint32_t kData = kSdramBase + 0x100000;  // r8; r9 = r8 + 0x400
constexpr uint32_t kDataLow = kData - 0x2000, kDataHigh = kData + 0x2800;

RandomProgram random_program(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto chance = [&](unsigned percent) { return pick(100) < percent; };
  static const uint32_t kSpecial[] = {0,          1,          2,          31,         32,         33,
                                      0xFF,       0x100,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF00,
                                      0x0000FFFF, 0xFFFF8000, 0x00FFFFFF, 0x01000000, 0xFFFFFFE0, 0x12345678};
  RandomProgram p;
  for (uint32_t& r : p.regs) r = chance(50) ? kSpecial[pick(std::size(kSpecial))] : static_cast<uint32_t>(rng());
  p.track_lo = kData - 0x400 + pick(0xC00);
  p.track_len = chance(50) ? 1 + pick(8) : 16 + pick(64);
  auto low = [&] { return pick(8); };
  auto cond = [&]() -> uint32_t { return chance(25) ? pick(15) << 28 : kAl; };
  std::vector<uint32_t>& w = p.words;
  w.push_back(kAl | 0x028FE000u);  // add lr, pc, #0: the loop's address
  w.push_back(mov_imm(12, 64));
  const uint32_t loop = kSdramBase + 4 * static_cast<uint32_t>(w.size());
  w.push_back(mov_imm(8, kData));
  w.push_back(kAl | 0x02889B01u);  // add r9, r8, #0x400
  w.push_back(mov_imm(10, 0x24));
  w.push_back(mov_imm(11, 0x3));
  const unsigned body = 16 + pick(24);
  for (unsigned k = 0; k < body; ++k) {
    const unsigned what = pick(100);
    uint32_t op;
    if (what < 40) {  // data processing
      const uint32_t opc = pick(16), s = (opc >= 8 && opc <= 11) || chance(50) ? 1 : 0;
      const uint32_t rn = chance(8) ? 15 : low(), rd = low();
      uint32_t op2;
      const unsigned form = pick(3);
      if (form == 0) {
        op2 = (1u << 25) | (pick(16) << 8) | pick(256);
      } else if (form == 1) {
        op2 = (pick(32) << 7) | (pick(4) << 5) | (chance(8) ? 15 : low());
      } else {
        op2 = ((chance(5) ? 15 : low()) << 8) | (pick(4) << 5) | 0x10 | (chance(8) ? 15 : low());
      }
      op = cond() | (opc << 21) | (s << 20) | (rn << 16) | (rd << 12) | op2;
    } else if (what < 50) {  // multiplies
      const unsigned kind = pick(6);
      const uint32_t s = pick(2) << 20, rm = low(), rs = low();
      if (kind < 2) {
        op = cond() | (kind << 21) | s | (low() << 16) | (low() << 12) | (rs << 8) | 0x90 | rm;
      } else {
        const uint32_t hi = low(), lo = low();
        op = cond() | 0x00800000u | ((kind - 2) << 21) | s | (hi << 16) | (lo << 12) | (rs << 8) | 0x90 | rm;
      }
    } else if (what < 72) {  // word and byte transfers
      const uint32_t l = pick(2), b = pick(2), u = pick(2);
      const uint32_t pre = chance(70) ? 1 : 0, wb = pre && chance(40) ? 1 : 0;
      uint32_t rn = 8 + pick(2), rd = l ? low() : pick(13);
      if (l && !wb && pre && chance(10)) rn = 15;
      if (!l && chance(4)) rd = 15;
      uint32_t offset;
      if (rn != 15 && chance(50)) {
        const uint32_t type = pick(3), amount = type == 0 ? pick(4) : type == 1 ? 1 + pick(2) : 0;
        offset = (1u << 25) | (amount << 7) | (type << 5) | (10 + pick(2));
      } else {
        offset = pick(rn == 15 ? 0x40 : 0x100);
      }
      op = cond() | 0x04000000u | (pre << 24) | (u << 23) | (b << 22) | (wb << 21) | (l << 20) | (rn << 16) |
           (rd << 12) | offset;
    } else if (what < 86) {  // halfword and signed transfers
      const uint32_t l = pick(2), u = pick(2), pre = chance(70) ? 1 : 0, wb = pre && chance(40) ? 1 : 0;
      const uint32_t sh = l ? 1 + pick(3) : 1, rn = 8 + pick(2), rd = l ? low() : pick(13);
      uint32_t offset;
      if (chance(50)) {
        offset = 10 + pick(2);
      } else {
        const uint32_t v = pick(256);
        offset = (1u << 22) | ((v & 0xF0) << 4) | (v & 0xF);
      }
      op = cond() | (pre << 24) | (u << 23) | (wb << 21) | (l << 20) | (rn << 16) | (rd << 12) | 0x90 | (sh << 5) |
           offset;
    } else if (what < 97) {  // LDM/STM
      const uint32_t l = pick(2), rn = 8 + pick(2);
      uint32_t mask = pick(256);
      if (!l) mask |= (chance(30) ? 1u << rn : 0) | (chance(20) ? 0x5000u : 0) | (chance(5) ? 0x8000u : 0);
      if (!mask) mask = 1u << low();
      op = cond() | 0x08000000u | (pick(2) << 24) | (pick(2) << 23) | (pick(2) << 21) | (l << 20) | (rn << 16) | mask;
    } else {  // MRS
      op = cond() | 0x010F0000u | (pick(2) << 22) | (low() << 12);
    }
    w.push_back(op);
  }
  w.push_back(kAl | 0x025CC001u);  // subs r12, r12, #1
  // Back to the loop: bne, bxne lr or movne pc, lr.
  const unsigned back = pick(3);
  w.push_back(back == 0   ? branch_to(kSdramBase + 4 * static_cast<uint32_t>(w.size()), loop, 0x1)
              : back == 1 ? 0x112FFF1Eu
                          : 0x11A0F00Eu);
  w.push_back(kUndefinedWord);
  return p;
}

struct Outcome {
  uint64_t cycles = 0;
  std::vector<uint32_t> regs, data;
  std::vector<uint8_t> dirty;  // the bus's dirty-page flags
  bool tracked = false;        // a write into the tracked range
  std::string divergence;
  unsigned long long translated = 0;
};

// Runs `p` to its trap; the bus's dirty-page and tracked-range flags are
// cleared at cycle `clear_at` (once the loop runs translated: before, the
// interpreter's passes flag what later passes write).
// `p` loaded into `r` (made with the timing below), its data filled from
// `seed`, the core at its start.
void prepare(Rig& r, const RandomProgram& p, uint32_t seed) {
  r.load(kSdramBase, p.words);
  std::mt19937 fill(seed);
  for (uint32_t a = kDataLow; a < kDataHigh; a += 4) r.bus.poke(a, static_cast<uint32_t>(fill()), 4);
  r.bus.track_writes(p.track_lo, p.track_lo + p.track_len);
  r.cpu.reset();
  for (unsigned n = 0; n < 8; ++n) r.cpu.set_reg(n, p.regs[n]);
  r.cpu.set_trap(kSdramBase + 4 * static_cast<uint32_t>(p.words.size() - 1));
  r.cpu.set_pc(kSdramBase);
}

// A 16-bit bus with distinct first and sequential costs: word, halfword
// and byte accesses and N and S fetches all cost differently.
constexpr BankTiming kRandomTiming{2, 3, 1};

Outcome run_to_trap(CpuKind kind, const RandomProgram& p, uint32_t seed, uint64_t clear_at) {
  Rig r(kind, kRandomTiming);
  prepare(r, p, seed);
  Outcome o;
  EXPECT_EQ(r.cpu.run_until(clear_at * r.sched.cycle_period()), StopReason::TimeReached);
  r.bus.take_tracked_writes();
  std::fill(r.bus.dirty_pages().begin(), r.bus.dirty_pages().end(), uint8_t{0});
  EXPECT_EQ(r.cpu.run_until(seconds(0.01)), StopReason::Trap);
  o.cycles = r.cpu.cycles();
  for (unsigned n = 0; n < 17; ++n) o.regs.push_back(n == 16 ? r.cpu.cpsr() : r.cpu.reg(n));
  for (uint32_t a = kDataLow; a < kDataHigh; a += 4) o.data.push_back(r.word(a));
  o.dirty = r.bus.dirty_pages();
  o.tracked = r.bus.take_tracked_writes();
  o.divergence = r.cpu.divergence();
  o.translated = r.translated();
  return o;
}

// Random straight-line code of every inlined class (data processing with
// every operand form, multiplies, single and multiple transfers, MRS),
// conditional or not, with special register values (shift amounts of 0,
// 31-33, 255 and more): the translated run ends in the interpreter's
// registers, flags, memory, cycles, dirty pages and tracked-range flag, and
// the checking mode finds no difference in any block.
TEST(Jit, RandomBlocksOfInlinedClassesRunAsInTheInterpreter) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  std::mt19937 rng(20261222);
  unsigned long long translated = 0;
  for (int k = 0; k < 120; ++k) {
    const uint32_t seed = static_cast<uint32_t>(rng());
    std::mt19937 prog_rng(seed);
    const RandomProgram p = random_program(prog_rng);
    SCOPED_TRACE("program seed " + std::to_string(seed));
    const uint64_t clear_at = run_to_trap(CpuKind::Interp, p, seed, 1).cycles * 3 / 4;
    const Outcome ref = run_to_trap(CpuKind::Interp, p, seed, clear_at);
    for (CpuKind kind : {CpuKind::JitCheck, CpuKind::Jit}) {
      SCOPED_TRACE(cpu_kind_name(kind));
      const Outcome o = run_to_trap(kind, p, seed, clear_at);
      ASSERT_EQ(o.divergence, "");
      ASSERT_EQ(o.cycles, ref.cycles);
      for (unsigned n = 0; n < 17; ++n) ASSERT_EQ(o.regs[n], ref.regs[n]) << (n == 16 ? "cpsr" : "register ") << n;
      for (size_t i = 0; i < o.data.size(); ++i)
        ASSERT_EQ(o.data[i], ref.data[i]) << "word at 0x" << std::hex << kDataLow + 4 * i;
      ASSERT_EQ(o.dirty, ref.dirty);
      ASSERT_EQ(o.tracked, ref.tracked);
      if (kind == CpuKind::Jit) translated += o.translated;
    }
  }
  EXPECT_GT(translated, 120ull * 40 * 16);  // most passes ran translated
}

// A block checks once, at its entry and after each call, that all of its
// instructions fit before the next event and below the count's limit. Runs
// of long blocks stopped at irregular times and after irregular
// instruction counts (a stop is the next event, or the limit) stop where
// the interpreter's do: the same cycles, registers, flags and count at
// every stop, the blocks near a stop leaving for the ones that check every
// instruction, and the checking mode finding no difference. The programs:
// random ones (every inlined class), and a loop whose block loads from a
// slow bank (a word over an 8-bit bus, 20 cycles a byte) before twelve
// additions: the load goes through the bus, far past what the block's
// bound counts for an SDRAM access, and the block checks again after it.

// Runs `ref` (the interpreter), `jit` and `chk` (jit-check), prepared
// alike, through stops until the trap; returns how often `jit`'s blocks
// left near a stop and how many blocks checking every instruction it made.
// ROM (bank 0) slow, its word at 0x100 0x12345678; SDRAM (bank 6) fast.
void slow_rom(Rig& r) {
  r.bus.set_bank_timing(0, BankTiming{1, 20, 20});
  r.bus.set_bank_timing(6, BankTiming{4, 1, 1});
  r.bus.poke(0x100, 0x12345678, 4);
}

// Loads `w` at the start of SDRAM and starts the core there, the last word
// a trap that ends the run.
void start_at_sdram(Rig& r, const std::vector<uint32_t>& w) {
  r.load(kSdramBase, w);
  r.cpu.reset();
  r.cpu.set_trap(kSdramBase + 4 * static_cast<uint32_t>(w.size() - 1));
  r.cpu.set_pc(kSdramBase);
}

std::pair<unsigned long long, unsigned long long> compare_stops(Rig& ref, Rig& jit, Rig& chk, bool by_count) {
  Picos t = 0;
  uint64_t n = 0;
  int k = 0;
  for (; k < 4000; ++k) {
    std::vector<StopReason> why;
    if (by_count) {
      n += 1 + static_cast<uint64_t>(k * 7919) % 37;
      for (Rig* r : {&ref, &jit, &chk}) why.push_back(r->cpu.run_to(n, seconds(0.01)));
    } else {
      t += seconds(1e-9) * (23 + (k * 7919) % 401);
      for (Rig* r : {&ref, &jit, &chk}) why.push_back(r->cpu.run_until(t));
    }
    EXPECT_EQ(why[1], why[0]) << "stop " << k;
    EXPECT_EQ(why[2], why[0]) << "stop " << k;
    for (Rig* r : {&jit, &chk}) {
      EXPECT_EQ(r->cpu.divergence(), "");
      EXPECT_EQ(r->cpu.cycles(), ref.cpu.cycles()) << "stop " << k;
      EXPECT_EQ(r->cpu.instructions(), ref.cpu.instructions()) << "stop " << k;
      for (unsigned reg = 0; reg < 18; ++reg)
        EXPECT_EQ(r->cpu.reg(reg), ref.cpu.reg(reg)) << "stop " << k << ", register " << reg;
    }
    if (::testing::Test::HasFailure() || why[0] == StopReason::Trap) break;
  }
  EXPECT_LT(k, 4000) << "the program did not end";
  EXPECT_GT(jit.translated(), 0u);
  return jit.declined();
}

TEST(Jit, LongBlocksNearAStopEndWhereTheInterpretersDo) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  for (const bool by_count : {false, true}) {
    SCOPED_TRACE(by_count ? "stops by count" : "stops by time");
    std::mt19937 rng(by_count ? 7u : 11u);
    unsigned long long declined = 0, checked_blocks = 0;
    for (int prog = 0; prog < 6 && !HasFailure(); ++prog) {
      const uint32_t seed = static_cast<uint32_t>(rng());
      std::mt19937 prog_rng(seed);
      const RandomProgram p = random_program(prog_rng);
      SCOPED_TRACE("program seed " + std::to_string(seed));
      Rig ref(CpuKind::Interp, kRandomTiming), jit(CpuKind::Jit, kRandomTiming), chk(CpuKind::JitCheck, kRandomTiming);
      for (Rig* r : {&ref, &jit, &chk}) prepare(*r, p, seed);
      const auto d = compare_stops(ref, jit, chk, by_count);
      declined += d.first;
      checked_blocks += d.second;
    }
    // The stops fell near the ends of blocks often enough to take the
    // checking blocks' path.
    EXPECT_GT(declined, 50u);
    EXPECT_GT(checked_blocks, 5u);
  }
  {
    SCOPED_TRACE("a load from a slow bank");
    std::vector<uint32_t> w = {mov_imm(10, 0x100), mov_imm(12, 200)};
    const uint32_t loop = kSdramBase + 4 * static_cast<uint32_t>(w.size());
    w.push_back(kAl | 0x059A1000u);                               // ldr r1, [r10]
    for (int k = 0; k < 12; ++k) w.push_back(kAl | 0x02800001u);  // add r0, r0, #1
    w.push_back(kAl | 0x025CC001u);                               // subs r12, r12, #1
    w.push_back(branch_to(kSdramBase + 4 * static_cast<uint32_t>(w.size()), loop, 0x1));
    w.push_back(kUndefinedWord);
    Rig ref(CpuKind::Interp), jit(CpuKind::Jit), chk(CpuKind::JitCheck);
    for (Rig* r : {&ref, &jit, &chk}) {
      slow_rom(*r);
      start_at_sdram(*r, w);
    }
    const auto d = compare_stops(ref, jit, chk, false);
    EXPECT_EQ(ref.cpu.reg(0), 2400u);
    EXPECT_EQ(ref.cpu.reg(1), 0x12345678u);
    EXPECT_GT(d.first, 20u);
  }
  // A loop whose body runs across the end of a 1 KB page: ten additions
  // before it, one after it, then the count and the branch back, so the
  // block after the page's end is one of the short ones that check before
  // every instruction but the first. Stops fall at the page's end.
  for (const bool by_count : {false, true}) {
    SCOPED_TRACE(by_count ? "a loop across a page's end, stops by count" : "a loop across a page's end, stops by time");
    const uint32_t loop = kSdramBase + 0x400 - 4 * 10;
    std::vector<uint32_t> w = {mov_imm(12, 200), branch_to(kSdramBase + 4, loop)};
    while (kSdramBase + 4 * w.size() < loop) w.push_back(kUndefinedWord);
    for (int k = 0; k < 11; ++k) w.push_back(kAl | 0x02800001u);  // add r0, r0, #1
    w.push_back(kAl | 0x025CC001u);                               // subs r12, r12, #1
    w.push_back(branch_to(kSdramBase + 4 * static_cast<uint32_t>(w.size()), loop, 0x1));
    w.push_back(kUndefinedWord);
    Rig ref(CpuKind::Interp), jit(CpuKind::Jit), chk(CpuKind::JitCheck);
    for (Rig* r : {&ref, &jit, &chk}) {
      start_at_sdram(*r, w);
    }
    compare_stops(ref, jit, chk, by_count);
    EXPECT_EQ(ref.cpu.reg(0), 2200u);
  }
}

// Flags a block leaves for later (computed not at all, or kept in the
// x86 form across loads and stores until a later instruction writes them
// all again) are the interpreter's wherever the block can stop: a load from
// a slow bank stops it after its call, at random times (a load from SDRAM
// makes no call). The additions' C
// and V change from pass to pass; a logical operation between the loads
// writes only N and Z; a load's register offset rotated with the carry
// reads C.
TEST(Jit, FlagsLeftForLaterAreTheInterpretersWhereverTheBlockStops) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  const uint32_t kAddsR0R3 = kAl | 0x00900003u;  // adds r0, r0, r3
  // (ARM operands read C for the shifter's state unless shifted by an
  // immediate: these do not.)
  const uint32_t kSubsR12 = kAl | 0x005CC0ABu;  // subs r12, r12, r11, lsr #1 (r11 = 2)
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
  };
  const Case cases[] = {
      {"an addition's flags across a load, a logical operation and a slow load",
       {kAddsR0R3, kAl | 0x05961000u /* ldr r1, [r6]: SDRAM */, kAl | 0x01B05080u /* movs r5, r0, lsl #1 */,
        kAl | 0x059A2004u /* ldr r2, [r10, #4] */, kAl | 0x00877081u /* add r7, r7, r1, lsl #1 */,
        kAl | 0x00877082u /* add r7, r7, r2, lsl #1 */, kAl | 0x00877081u, kAl | 0x00877082u, kAl | 0x00877081u,
        kSubsR12}},
      {"an addition's flags across a slow load",
       {kAddsR0R3, kAl | 0x059A1000u /* ldr r1, [r10] */, kAl | 0x00877081u /* add r7, r7, r1, lsl #1 */,
        kAl | 0x00877081u, kAl | 0x00877081u, kSubsR12}},
      {"an addition's carry read by a load's rotated offset",
       {kAddsR0R3, kAl | 0x07D86064u /* ldrb r6, [r8, r4, rrx] */, kAl | 0x00877086u /* add r7, r7, r6, lsl #1 */,
        kAl | 0x059A1000u /* ldr r1, [r10] */, kSubsR12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> w = {mov_imm(10, 0x100),
                               mov_imm(12, 300),
                               kAl | 0x03E03102u /* mvn r3, #0x80000000 */,
                               mov_imm(8, 0x8C000000),
                               kAl | 0x02888B02u /* add r8, r8, #0x800 */,
                               mov_imm(4, 0),
                               mov_imm(0, 0),
                               mov_imm(7, 0),
                               mov_imm(11, 2),
                               mov_imm(6, kSdramBase),
                               kAl | 0x02866B02u /* add r6, r6, #0x800 */};
    const uint32_t loop = kSdramBase + 4 * static_cast<uint32_t>(w.size());
    w.insert(w.end(), c.body.begin(), c.body.end());
    w.push_back(branch_to(kSdramBase + 4 * static_cast<uint32_t>(w.size()), loop, 0x1));  // bne loop
    w.push_back(kUndefinedWord);
    Rig ref(CpuKind::Interp), jit(CpuKind::Jit), chk(CpuKind::JitCheck);
    for (Rig* r : {&ref, &jit, &chk}) {
      slow_rom(*r);
      r->bus.poke(0x104, 0x9ABCDEF0, 4);
      r->bus.poke(kSdramBase + 0x800, 0x5A, 1);  // r8 + 0x80000000: what the rotated offset reads when C is set
      start_at_sdram(*r, w);
    }
    const auto d = compare_stops(ref, jit, chk, false);
    EXPECT_GT(d.first, 20u);  // stops after the slow loads' calls
    EXPECT_NE(ref.cpu.reg(7), 0u);
  }
}

// A logical operation's C is the shifter's carry: the C flag itself for
// an immediate without rotation and a register shifted left by 0 (or by a
// register holding 0), else the last bit shifted out or the rotated
// immediate's top bit. Each form runs 64 passes with C alternating before
// it, the NZCV after it summed in r4; the translated runs end with the
// interpreter's registers and flags.
TEST(Jit, LogicalOperationsTakeTheShiftersCarry) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  struct Form {
    const char* what;
    uint32_t word;
  };
  static const Form kForms[] = {
      {"ands r0, r7, #0x80", 0xE2170080u},      {"ands r0, r7, #0x80000000", 0xE2170102u},
      {"eors r0, r7, #0x3FC", 0xE2370FFFu},     {"orrs r0, r7, r5", 0xE1970005u},
      {"orrs r0, r7, r5, lsl #1", 0xE1970085u}, {"movs r0, r5, lsr #1", 0xE1B000A5u},
      {"movs r0, r5, lsr #32", 0xE1B00025u},    {"movs r0, r5, asr #32", 0xE1B00045u},
      {"movs r0, r5, ror #1", 0xE1B000E5u},     {"movs r0, r5, rrx", 0xE1B00065u},
      {"mvns r0, r5, lsl r6", 0xE1F00615u},     {"bics r0, r7, r5, lsr r6", 0xE1D70635u},
      {"tst r7, #0xFF000000", 0xE31704FFu},     {"teq r7, r5", 0xE1370005u},
      {"tst r5, r5, ror r6", 0xE1150675u},
  };
  for (const Form& f : kForms) {
    // A shift by a register: by 0, by 1 to 31, by 32, by more.
    const bool by_register = !(f.word & (1u << 25)) && (f.word & 0x10);
    for (const uint32_t amount : by_register ? std::vector<uint32_t>{0, 1, 31, 32, 33} : std::vector<uint32_t>{0}) {
      SCOPED_TRACE(std::string(f.what) + ", r6 = " + std::to_string(amount));
      std::vector<uint32_t> w = {mov_imm(12, 64), mov_imm(4, 0)};
      const uint32_t loop = kSdramBase + 4 * static_cast<uint32_t>(w.size());
      w.push_back(0xE1B020ACu);  // movs r2, r12, lsr #1: C = bit 0 of the pass count
      w.push_back(f.word);
      w.push_back(0xE10F3000u);        // mrs r3, cpsr
      w.push_back(0xE0844E23u);        // add r4, r4, r3, lsr #28
      w.push_back(kAl | 0x025CC001u);  // subs r12, r12, #1
      w.push_back(branch_to(kSdramBase + 4 * static_cast<uint32_t>(w.size()), loop, 0x1));
      w.push_back(kUndefinedWord);
      std::vector<std::vector<uint32_t>> ends;
      for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
        Rig r(kind);
        r.load(kSdramBase, w);
        r.cpu.reset();
        r.cpu.set_reg(5, 0x80000003u);
        r.cpu.set_reg(6, amount);
        r.cpu.set_reg(7, 0x0F0F00F0u);
        r.cpu.set_trap(kSdramBase + 4 * static_cast<uint32_t>(w.size() - 1));
        r.cpu.set_pc(kSdramBase);
        ASSERT_EQ(r.cpu.run_until(seconds(0.01)), StopReason::Trap) << cpu_kind_name(kind);
        ASSERT_EQ(r.cpu.divergence(), "") << cpu_kind_name(kind);
        if (kind == CpuKind::Jit) {
          EXPECT_GT(r.translated(), 100u);
        }
        std::vector<uint32_t> regs;
        for (unsigned n = 0; n < 17; ++n) regs.push_back(r.cpu.reg(n));
        regs.push_back(static_cast<uint32_t>(r.cpu.cycles()));
        ends.push_back(regs);
      }
      EXPECT_EQ(ends[1], ends[0]) << "jit";
      EXPECT_EQ(ends[2], ends[0]) << "jit-check";
    }
  }
}

// The multiplier stops early on an operand with fewer significant bytes:
// MUL/MLA and the signed long forms take 1 cycle when bits 31-8 are all
// zeros or all ones, 2 for bits 31-16, 3 for bits 31-24, else 4; the
// unsigned long forms count only zeros. Measured as the cycles a loop of
// 100 multiplies takes more than with a zero operand.
TEST(Jit, MultipliesStopEarlyAsTheInterpreterCounts) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  struct Case {
    uint32_t rs;
    unsigned signed_m, unsigned_m;
  };
  const Case cases[] = {
      {0x00000000, 1, 1}, {0x000000FF, 1, 1}, {0x00000100, 2, 2}, {0xFFFFFF80, 1, 4}, {0xFFFFFF00, 1, 4},
      {0xFFFFFE00, 2, 4}, {0x0000FFFF, 2, 2}, {0x00010000, 3, 3}, {0xFFFF0000, 2, 4}, {0xFFFE0000, 3, 4},
      {0x00FFFFFF, 3, 3}, {0x01000000, 4, 4}, {0xFF000000, 3, 4}, {0x80000000, 4, 4}, {0x7FFFFFFF, 4, 4},
  };
  struct Form {
    const char* name;
    uint32_t word;  // the multiply, rs = r2
    bool is_signed;
  };
  const Form forms[] = {
      {"mul r0, r1, r2", 0xE0000291, true},        {"mla r0, r1, r2, r3", 0xE0203291, true},
      {"umull r4, r5, r1, r2", 0xE0854291, false}, {"umlal r4, r5, r1, r2", 0xE0A54291, false},
      {"smull r4, r5, r1, r2", 0xE0C54291, true},  {"smlals r4, r5, r1, r2", 0xE0F54291, true},
      {"muls r0, r1, r2", 0xE0100291, true},
  };
  constexpr uint32_t kPasses = 100;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::vector<uint32_t> prog = {
        mov_imm(12, kPasses),
        f.word,             // loop:
        kAl | 0x025CC001u,  // subs r12, r12, #1
        0x1AFFFFFC,         // bne loop
        kUndefinedWord,
    };
    for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
      SCOPED_TRACE(cpu_kind_name(kind));
      Rig r(kind);
      r.load(kSdramBase, prog);
      r.cpu.set_trap(kSdramBase + 16);
      // A run from reset (translated afresh), its cycles.
      auto cycles_with = [&](uint32_t rs) {
        const unsigned long long translated = r.translated();
        r.cpu.reset();
        r.cpu.set_reg(1, 0x12345);
        r.cpu.set_reg(2, rs);
        r.cpu.set_pc(kSdramBase);
        const uint64_t start = r.cpu.cycles();
        EXPECT_EQ(r.cpu.run_until(r.sched.now() + seconds(0.01)), StopReason::Trap);
        EXPECT_EQ(r.cpu.divergence(), "");
        if (kind == CpuKind::Jit) {
          EXPECT_GT(r.translated(), translated + kPasses);
        }
        return r.cpu.cycles() - start;
      };
      const uint64_t base = cycles_with(0);
      for (const Case& c : cases) {
        const unsigned m = f.is_signed ? c.signed_m : c.unsigned_m;
        EXPECT_EQ(cycles_with(c.rs) - base, uint64_t{kPasses} * (m - 1)) << std::hex << "rs 0x" << c.rs;
      }
    }
  }
}

// An STM that writes instructions into translated code: words beyond the
// two it has prefetched run new in the same pass; a prefetched word runs
// new from the next pass on. After the 40th of 80 passes two adds of 1
// become adds of 16.
TEST(Jit, StoreMultipleIntoTranslatedCodeRunsTheNewWords) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  struct Case {
    const char* what;
    uint32_t r3_setup;  // add r3, pc, #n: where the STM writes
    uint32_t r5;
  };
  const Case cases[] = {
      // 39 passes of 1 + 1, then 41 of 16 + 16.
      {"beyond the pipeline", 0xE28F3010, 39 * 2 + 41 * 32},
      // 39 passes of 1 + 1, the 40th 0 + 16 + 1 (the prefetched no-op runs),
      // then 40 of 16 + 16 + 1.
      {"over a prefetched word", 0xE28F300C, 39 * 2 + 17 + 40 * 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> prog = {
        0xE3A04000,      // 00 mov r4, #0
        0xE3A05000,      // 04 mov r5, #0
        0xE59F102C,      // 08 ldr r1, [pc, #44]  (=0x3C)
        0xE59F2028,      // 0C ldr r2, [pc, #40]  (=0x3C)
        c.r3_setup,      // 10 add r3, pc, #16 / #12: 0x28 / 0x24
        0xE2844001,      // 14 loop: add r4, r4, #1
        0xE3540028,      // 18 cmp r4, #40
        0x08830006,      // 1C stmeqia r3, {r1, r2}
        0xE1A00000,      // 20 nop
        0xE1A00000,      // 24 nop
        0xE2855001,      // 28 add r5, r5, #1
        0xE2855001,      // 2C add r5, r5, #1
        0xE3540050,      // 30 cmp r4, #80
        0x1AFFFFF6,      // 34 bne loop
        kUndefinedWord,  // 38
        0xE2855010,      // 3C add r5, r5, #16
    };
    for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
      SCOPED_TRACE(cpu_kind_name(kind));
      Rig r(kind);
      r.load(kSdramBase, prog);
      r.cpu.reset();
      r.cpu.set_trap(kSdramBase + 0x38);
      r.cpu.set_pc(kSdramBase);
      EXPECT_EQ(r.cpu.run_until(seconds(0.01)), StopReason::Trap);
      EXPECT_EQ(r.cpu.divergence(), "");
      EXPECT_EQ(r.cpu.reg(5), c.r5);
      if (kind == CpuKind::Jit) {
        EXPECT_GT(r.translated(), 200u);
        EXPECT_EQ(r.cpu.stats().find(" 0 dropped by writes"), std::string::npos);
      }
    }
  }
}

// An STM whose first word lands in a page without translated code and
// whose others go on into the next page, where a translated routine lies:
// the routine is translated again (its second add of 1 becomes an add of
// 16 from the 40th of 80 passes on).
TEST(Jit, StoreMultipleAcrossIntoAPageWithCodeRunsTheNewWords) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  const std::vector<uint32_t> prog = {
      0xE3A04000,          // 00 mov r4, #0
      0xE3A05000,          // 04 mov r5, #0
      0xE59F2020,          // 08 ldr r2, [pc, #32]  (=0x30)
      0xE59F6020,          // 0C ldr r6, [pc, #32]  (=0x34)
      0xE59F3020,          // 10 ldr r3, [pc, #32]  (=0x38)
      0xE2844001,          // 14 loop: add r4, r4, #1
      0xE3540028,          // 18 cmp r4, #40
      0x08830046,          // 1C stmeqia r3, {r1, r2, r6}: 0x7FC, 0x800, 0x804
      0xEB0001F6,          // 20 bl 0x800
      0xE3540050,          // 24 cmp r4, #80
      0x1AFFFFF9,          // 28 bne loop
      kUndefinedWord,      // 2C
      0xE2855001,          // 30 add r5, r5, #1
      0xE2855010,          // 34 add r5, r5, #16
      kSdramBase + 0x7FC,  // 38
  };
  for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit, CpuKind::JitCheck}) {
    SCOPED_TRACE(cpu_kind_name(kind));
    Rig r(kind);
    r.load(kSdramBase, prog);
    r.load(kSdramBase + 0x800, {0xE2855001, 0xE2855001, 0xE1A0F00E});  // add r5, #1; add r5, #1; mov pc, lr
    r.cpu.set_idle_skip(false);                                        // an armed idle watch takes stores the slow way
    r.cpu.reset();
    r.cpu.set_trap(kSdramBase + 0x2C);
    r.cpu.set_pc(kSdramBase);
    EXPECT_EQ(r.cpu.run_until(seconds(0.01)), StopReason::Trap);
    EXPECT_EQ(r.cpu.divergence(), "");
    EXPECT_EQ(r.cpu.reg(5), 39u * 2 + 41u * 17);
    if (kind == CpuKind::Jit) {
      EXPECT_EQ(r.cpu.stats().find(" 0 dropped by writes"), std::string::npos);
    }
  }
}

// The idle detector's watch on memory sees a translated block's stores: a
// store that changes memory marks an armed watch dirty, one that rewrites
// what memory holds does not.
TEST(Jit, StoresOfTranslatedCodeReachTheIdleWatch) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  struct Case {
    const char* what;
    uint32_t step;  // add r0, r0, #step before each store
    bool dirty;
  };
  const Case cases[] = {{"a count", 1, true}, {"the same value", 0, false}};
  for (const Case& c : cases) {
    for (CpuKind kind : {CpuKind::Interp, CpuKind::Jit}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cpu_kind_name(kind));
      Rig r(kind);
      r.load(kSdramBase, {
                             0xE59F100C,           // 00 ldr r1, [pc, #12]  (=0x14)
                             0xE2800000 | c.step,  // 04 loop: add r0, r0, #step
                             0xE5810000,           // 08 str r0, [r1]
                             0xEAFFFFFC,           // 0C b loop
                             0,                    // 10
                             kSdramBase + 0x1000,  // 14
                         });
      r.cpu.set_idle_skip(false);
      IdleWatch watch;
      r.bus.set_idle_watch(&watch);
      r.cpu.reset();
      r.cpu.set_pc(kSdramBase);
      r.cpu.run_until(seconds(100e-6));  // translated by now
      if (kind == CpuKind::Jit) {
        EXPECT_GT(r.translated(), 1000u);
      }
      watch.armed = true;
      watch.dirty = false;
      r.cpu.run_until(seconds(101e-6));
      EXPECT_EQ(watch.dirty, c.dirty);
      r.bus.set_idle_watch(nullptr);
    }
  }
}

}  // namespace
}  // namespace ev40
