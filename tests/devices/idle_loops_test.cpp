// Idle skipping of loops whose iteration holds calls and inner loops, and
// of loops that change what the compared registers do not show: each run
// with skipping against the same run executed instruction by instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/idle_detector.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "cpu_rig.h"

namespace ev40 {
namespace {

// Every bank 32 bits wide without wait states.
struct Rig : devtest::CpuRig {
  explicit Rig(CpuKind kind = Cpu::default_kind()) : CpuRig(BankTiming{4, 1, 1}, kind) {}
};

struct Outcome {
  std::vector<uint64_t> state;  // registers, banked IRQ r13, cycles
  uint64_t skipped;
};

Outcome run(const std::vector<uint32_t>& program, bool skip, double until, double flag_at) {
  Rig r;
  r.cpu.set_idle_skip(skip);
  r.load(0, program);
  r.cpu.reset();
  // An event that sets the flag byte the program polls (or does nothing).
  r.sched.schedule_at(seconds(flag_at) + 12345, [&](Picos) { r.bus.poke(0x0C000003, 1, 1); });
  r.cpu.run_until(seconds(until));
  Outcome o;
  for (unsigned i = 0; i < 17; ++i) o.state.push_back(r.cpu.reg(i));
  o.state.push_back(r.cpu.banked_reg(0x12, 13));
  o.state.push_back(r.cpu.cycles());
  o.skipped = r.cpu.skipped_cycles();
  return o;
}

TEST(IdleLoops, APollingLoopThatCallsAScanWithAnInnerLoopIsSkippedExactly) {
  // The keypad driver's shape: call a scan that reads four bytes in an
  // inner loop, test its result, go round again; an event sets the last
  // byte after 1 ms, then r2 counts for ever, so its final value shows the
  // exact cycle the wait ended at.
  const std::vector<uint32_t> program = {
      0xE59F1028,  // 00 ldr r1, [pc, #0x28]   (0x0C000000)
      0xEB000003,  // 04 loop: bl scan
      0xE3500000,  // 08 cmp r0, #0
      0x0AFFFFFC,  // 0C beq loop
      0xE2822001,  // 10 count: add r2, r2, #1
      0xEAFFFFFD,  // 14 b count
      0xE3A03000,  // 18 scan: mov r3, #0
      0xE7D10003,  // 1C row: ldrb r0, [r1, r3]
      0xE2833001,  // 20 add r3, r3, #1
      0xE3530004,  // 24 cmp r3, #4
      0x1AFFFFFB,  // 28 bne row
      0xE12FFF1E,  // 2C bx lr
      0x0C000000,  // 30
  };
  Outcome on = run(program, true, 2e-3, 1e-3);
  Outcome off = run(program, false, 2e-3, 1e-3);
  EXPECT_EQ(on.state, off.state);
  EXPECT_GT(on.state[2], 1000u) << "the wait ended and the count ran";
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_GT(on.skipped, on.state.back() / 3) << "most of the wait was skipped";
}

TEST(IdleLoops, ALoopThatChangesAnotherModesRegisterIsNeverSkipped) {
  // r0-r14 and the CPSR are the same at every pass, but each pass adds one
  // to IRQ mode's stack pointer: not a fixed point.
  const std::vector<uint32_t> program = {
      0xE321F0D2,  // 00 loop: msr cpsr_c, #0xD2 (IRQ mode)
      0xE28DD001,  // 04 add sp, sp, #1
      0xE321F0D3,  // 08 msr cpsr_c, #0xD3 (supervisor)
      0xEAFFFFFB,  // 0C b loop
  };
  Outcome on = run(program, true, 1e-3, 0.5e-3);
  Outcome off = run(program, false, 1e-3, 0.5e-3);
  EXPECT_EQ(on.state, off.state);
  EXPECT_GT(on.state[17], 1000u) << "IRQ mode's r13 counted the passes";
  EXPECT_EQ(on.skipped, 0u);
}

TEST(IdleLoops, TheGluesShortCutsAtABranchDoWhatTheDetectorDoes) {
  // The glue leaves out the detector's call for a branch it would pass
  // over, and only counts one for a branch away from a candidate that
  // still has time. Over a long made-up stream of branches (a few targets,
  // register states that repeat or not, writes in between), every branch
  // that passes_over() names leaves the detector's whole state as it was,
  // every one away_from_candidate() takes leaves it as on_branch() does,
  // and the stream reaches every kind of decision.
  Scheduler sched;
  IdleDetector d;
  int32_t gprs[15] = {}, banked[IdleDetector::kBankedWords] = {}, spsrs[IdleDetector::kSpsrWords] = {};
  const CoreRegs regs{gprs, 0xD3, 0, banked, spsrs};
  auto state = [&] {
    StateWriter w;
    d.save(w);
    return w.buffer();
  };
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  uint64_t cycles = 0, insns = 0;
  unsigned passed_over = 0, skips = 0, checked = 0, away = 0;
  for (unsigned i = 0; i < 100000; ++i) {
    // Mostly a loop round one target, now and then elsewhere; a register
    // that sometimes keeps its value, sometimes counts.
    const unsigned r = next();
    const uint32_t target = r % 8 < 6 ? 0x100u + 4 * ((i >> 9) % 12) : 0x400u + 4 * (r % 40);
    if (r % 7 == 0) ++gprs[(r >> 4) % 15];
    if (r % 97 == 0) d.watch().dirty = true;
    if (r % 5000 == 0) d.reset();
    cycles += 3 + r % 2;
    insns += 2;
    const bool over = d.passes_over(target);
    const std::vector<uint8_t> before = over ? state() : std::vector<uint8_t>{};
    IdleDetector counted_only = d;
    const bool counted = counted_only.away_from_candidate(target);
    const IdleDetector::Skip skip = d.on_branch(target, regs, cycles, 0, insns, ~uint64_t{0}, sched, kNever);
    if (skip.cycles) ++skips;
    if (counted) {
      ++away;
      EXPECT_FALSE(over);
      EXPECT_EQ(skip.cycles, 0u);
      StateWriter w;
      counted_only.save(w);
      if (w.buffer() != state()) {
        ADD_FAILURE() << "branch " << i << " to 0x" << std::hex << target << " counted otherwise";
        break;
      }
    }
    if (!over) continue;
    ++passed_over;
    EXPECT_EQ(skip.cycles, 0u);
    if (state() != before) {
      ADD_FAILURE() << "branch " << i << " to 0x" << std::hex << target << " changed the detector";
      break;
    }
    ++checked;
  }
  EXPECT_GT(passed_over, 2000u) << "the stream passes over given-up targets";
  EXPECT_EQ(checked, passed_over);
  EXPECT_GT(away, 30000u) << "and branches away from a candidate";
  EXPECT_GT(skips, 1000u) << "and still finds loops to skip";
}

TEST(IdleLoops, ABranchPassesOverExactlyThePointsTheRingOfGivenUpOnesHolds) {
  // The detector finds a point it has given up through an index by address
  // beside the ring of the last eight. With points that fall together in
  // the index (256 bytes apart) and others, rings a restored state brings
  // (repeated points, empty slots, any next slot) and the ring turning as
  // points are given up one after another, a branch with no candidate
  // passes over exactly the points the ring holds, as the state names them.
  Scheduler sched;
  int32_t gprs[15] = {}, banked[IdleDetector::kBankedWords] = {}, spsrs[IdleDetector::kSpsrWords] = {};
  const CoreRegs regs{gprs, 0xD3, 0, banked, spsrs};
  std::vector<uint32_t> points;
  for (uint32_t k = 0; k < 6; ++k) points.push_back(0x1000 + 0x100 * k);
  for (uint32_t k = 0; k < 4; ++k) points.push_back(0x2002 + 8 * k);
  constexpr uint32_t kNone = 0xFFFFFFFF;
  auto ring_of = [](const IdleDetector& d) {
    StateWriter w;
    d.save(w);
    const std::vector<uint8_t> bytes = w.buffer();
    StateReader r(bytes);
    r.u64();
    r.boolean();
    r.boolean();
    r.u64();
    r.u32();
    for (unsigned i = 0; i < 17 + IdleDetector::kBankedWords + IdleDetector::kSpsrWords; ++i) r.i32();
    r.u64();
    r.u64();
    for (unsigned i = 0; i < 3; ++i) r.u32();
    std::vector<uint32_t> ring(8);
    for (uint32_t& a : ring) a = r.u32();
    return ring;
  };
  unsigned checks = 0, turned = 0;
  auto check = [&](const IdleDetector& d) {
    IdleDetector free = d;
    free.reset();
    const std::vector<uint32_t> ring = ring_of(d);
    for (uint32_t t : points) {
      const bool held = std::find(ring.begin(), ring.end(), t) != ring.end();
      EXPECT_EQ(free.passes_over(t), held) << "0x" << std::hex << t;
      ++checks;
    }
  };
  uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  uint64_t cycles = 0, insns = 0;
  for (unsigned round = 0; round < 200; ++round) {
    StateWriter w;
    w.u64(0);
    w.boolean(false);
    w.boolean(false);
    w.u64(kNever);
    w.u32(kNone);
    for (unsigned i = 0; i < 17 + IdleDetector::kBankedWords + IdleDetector::kSpsrWords; ++i) w.i32(0);
    w.u64(0);
    w.u64(0);
    for (unsigned i = 0; i < 3; ++i) w.u32(0);
    // A few of the points in play, each round others.
    std::vector<uint32_t> play;
    for (unsigned n = 1 + next() % 3; play.size() < n;) play.push_back(points[next() % points.size()]);
    const unsigned empty = next() % 8;
    for (unsigned i = 0; i < 8; ++i) w.u32(next() % 8 < empty ? kNone : play[next() % play.size()]);
    w.u32(next() % 8);
    const std::vector<uint8_t> bytes = w.buffer();
    StateReader r(bytes);
    IdleDetector d;
    d.load(r);
    ASSERT_FALSE(r.failed());
    check(d);
    for (unsigned i = 0; i < 12; ++i) {
      // Taken, then passed three times with another state each time.
      const uint32_t t = next() % 4 ? play[next() % play.size()] : points[next() % points.size()];
      const std::vector<uint32_t> before = ring_of(d);
      for (unsigned k = 0; k < 4; ++k) {
        ++gprs[0];
        d.on_branch(t, regs, cycles += 10, 0, insns += 3, ~uint64_t{0}, sched, kNever);
      }
      if (ring_of(d) != before) ++turned;
      check(d);
    }
  }
  EXPECT_EQ(checks, 200u * 13u * points.size());
  EXPECT_GT(turned, 500u) << "points given up";
}

TEST(IdleLoops, ASnapshotTakenInsideAGivenUpLoopRunsOnAsTheRunItCameFrom) {
  // A fill loop both detectors give up on (its stores move and its counter
  // counts), a delay loop run in closed form, eight times, then an endless
  // idle loop. The snapshot is taken inside the second fill, where the
  // glue no longer calls the detectors for its branch (150 passes in: the
  // candidate taken before it has had its time): the restored run
  // must skip, compute and end exactly as the run that went on.
  const std::vector<uint32_t> program = devtest::fill_delay_spin_program(0xE3A03901);  // delay 0x4000
  const Picos end = seconds(20e-3);
  // Instructions up to the middle of the second fill.
  const uint64_t inside = 1 + (2 + 200 * 3 + 1 + 0x4000 * 2 + 3) + 2 + 3 * 150;
  struct Outcome {
    std::vector<uint64_t> state;
    uint64_t skipped, computed;
  };
  auto outcome = [](Rig& r) {
    Outcome o;
    for (unsigned i = 0; i < 17; ++i) o.state.push_back(r.cpu.reg(i));
    o.state.push_back(r.cpu.cycles());
    o.state.push_back(r.cpu.instructions());
    o.state.push_back(r.bus.sdram()[0x100 / 4 + 199]);
    o.skipped = r.cpu.skipped_cycles();
    o.computed = r.cpu.computed_cycles();
    return o;
  };
  std::vector<CpuKind> kinds = {CpuKind::Interp};
  if (cpu_kind_available(CpuKind::Jit)) kinds.push_back(CpuKind::Jit);
  // Checked against the interpreter: the delay loop's closed form inside
  // a translated block replays too.
  if (cpu_kind_available(CpuKind::JitCheck)) kinds.push_back(CpuKind::JitCheck);
  if (cpu_kind_available(CpuKind::Mgba)) kinds.push_back(CpuKind::Mgba);
  for (CpuKind kind : kinds) {
    SCOPED_TRACE(cpu_kind_name(kind));
    Rig on(kind);
    ASSERT_EQ(on.cpu.kind(), kind) << "the core could not be had";
    on.load(0, program);
    on.cpu.reset();
    on.cpu.run_to(inside, end);
    ASSERT_EQ(on.cpu.instructions(), inside);
    ASSERT_EQ(on.cpu.reg(15), 0x0Cu) << "stopped inside the fill";
    StateWriter w;
    on.sched.save(w);
    on.cpu.save(w);
    const WordMemory memory = on.bus.sdram();
    on.cpu.run_until(end);
    const Outcome went_on = outcome(on);

    Rig restored(kind);
    restored.load(0, program);
    restored.cpu.reset();
    restored.bus.sdram() = memory;
    StateReader r(w.buffer());
    ASSERT_TRUE(restored.sched.load(r));
    ASSERT_TRUE(restored.cpu.load(r));
    restored.cpu.reload_fetch_region();
    restored.cpu.run_until(end);
    const Outcome again = outcome(restored);

    Rig off(kind);
    off.cpu.set_idle_skip(false);
    off.load(0, program);
    off.cpu.reset();
    off.cpu.run_until(end);

    EXPECT_EQ(on.cpu.divergence(), "");
    EXPECT_EQ(restored.cpu.divergence(), "");
    EXPECT_EQ(again.state, went_on.state);
    EXPECT_EQ(again.skipped, went_on.skipped);
    EXPECT_EQ(again.computed, went_on.computed);
    EXPECT_EQ(went_on.state, outcome(off).state) << "the same end as executing every instruction";
    EXPECT_GT(went_on.computed, 7u * 0x4000) << "the delays ran in closed form";
    EXPECT_GT(went_on.skipped, end / on.sched.cycle_period() / 2) << "the idle end was skipped";
  }
}

}  // namespace
}  // namespace ev40
