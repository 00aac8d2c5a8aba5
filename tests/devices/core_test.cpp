// The CPU glue, bus and scheduler without any device model: small programs
// hand-assembled into ROM.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"
#include "cpu_rig.h"

namespace ev40 {
namespace {

class FakeLines : public CpuInterruptLines {
 public:
  bool irq = false;
  uint32_t vector = 0;
  int taken = 0;
  std::function<void()> changed;
  bool irq_asserted() const override { return irq; }
  bool fiq_asserted() const override { return false; }
  uint32_t take_irq_vector() override {
    ++taken;
    irq = false;
    return vector;
  }
  void on_lines_changed(std::function<void()> fn) override { changed = std::move(fn); }
  void set(bool on) {
    irq = on;
    if (changed) changed();
  }
};

// Every bank 32 bits wide without wait states; the interrupt lines are
// the test's.
struct Rig : devtest::CpuRig {
  FakeLines lines;
  Rig() : CpuRig(BankTiming{4, 1, 1}) { cpu.connect(lines); }
};

constexpr uint32_t kBranchSelf = 0xEAFFFFFE;  // b .

TEST(Core, RunsFromRomAndStoresToSdram) {
  Rig r;
  r.load(0, {0xE3A00042,  // mov r0, #0x42
             0xE59F1010,  // ldr r1, [pc, #16]  (literal at 0x1C)
             0xE5810000,  // str r0, [r1]
             0xE2800001,  // add r0, r0, #1
             0xEAFFFFFD,  // b 0x0C
             0, 0, 0x0C000010});
  r.cpu.reset();
  EXPECT_EQ(r.cpu.pc(), 0u);
  EXPECT_EQ(r.cpu.cpsr() & 0xFF, 0xD3u);  // supervisor, IRQ and FIQ off
  r.cpu.run_until(seconds(1e-6));
  uint32_t v = 0;
  ASSERT_TRUE(r.bus.peek(0x0C000010, 4, v));
  EXPECT_EQ(v, 0x42u);
  EXPECT_GT(r.cpu.reg(0), 0x42u);
  EXPECT_GE(r.sched.now(), seconds(1e-6));
}

TEST(Core, VectoredIrqBranchesToTheSourceSlot) {
  Rig r;
  r.load(0, {0xE321F013,  // msr cpsr_c, #0x13 (IRQ enabled)
             0xE1A00000,  // nop
             kBranchSelf});
  r.load(0x18, {kBranchSelf});              // would hang if the slot were not used
  r.load(0x70, {0xE3A02007, kBranchSelf});  // slot of timer 4: mov r2, #7
  r.cpu.reset();
  r.lines.vector = 0x70;
  r.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(r.cpu.reg(2), 0u);
  r.sched.schedule_at(seconds(2e-6), [&](Picos) { r.lines.set(true); });
  r.cpu.run_until(seconds(3e-6));
  EXPECT_EQ(r.lines.taken, 1);
  EXPECT_EQ(r.cpu.reg(2), 7u);
  EXPECT_EQ(r.cpu.cpsr() & 0x1F, 0x12u);
  EXPECT_EQ(r.cpu.pc(), 0x74u);
  // The return link points one word past the interrupted instruction (b . at 8).
  EXPECT_EQ(r.cpu.reg(14), 0x08u + 4);
}

TEST(Core, NonVectoredIrqRunsTheWordAt0x18) {
  Rig r;
  r.load(0, {0xE321F013, kBranchSelf});
  r.load(0x18, {0xE3A03009, kBranchSelf});  // mov r3, #9
  r.cpu.reset();
  r.lines.vector = 0;
  r.lines.set(true);
  r.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(r.cpu.reg(3), 9u);
}

TEST(Core, MaskedIrqWaitsForTheCore) {
  Rig r;
  r.load(0, {kBranchSelf});  // IRQ stays disabled at the core after reset
  r.load(0x18, {0xE3A03009, kBranchSelf});
  r.cpu.reset();
  r.lines.set(true);
  r.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(r.lines.taken, 0);
  EXPECT_EQ(r.cpu.reg(3), 0u);
}

TEST(Core, UndefinedInstructionAndSwiEnterTheirVectors) {
  Rig r;
  r.load(0, {0xEA000010});                  // b 0x48
  r.load(0x04, {0xE3A04001, kBranchSelf});  // undefined vector: mov r4, #1
  r.load(0x48, {0xE7F000F0});               // undefined
  r.cpu.reset();
  r.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(r.cpu.reg(4), 1u);
  EXPECT_EQ(r.cpu.cpsr() & 0x1F, 0x1Bu);
  EXPECT_EQ(r.cpu.reg(14), 0x4Cu);

  Rig s;
  s.load(0, {0xEF000000});                  // swi 0
  s.load(0x08, {0xE3A05001, kBranchSelf});  // swi vector
  s.cpu.reset();
  s.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(s.cpu.reg(5), 1u);
  EXPECT_EQ(s.cpu.cpsr() & 0x1F, 0x13u);
  EXPECT_EQ(s.cpu.reg(14), 0x04u);
}

TEST(Core, LoadStoreMultipleAndUnalignedLoads) {
  Rig r;
  r.load(0, {0xE59FD020,  // ldr sp, [pc, #32]  -> 0x28
             0xE3A00001,  // mov r0, #1
             0xE3A01002,  // mov r1, #2
             0xE3A02003,  // mov r2, #3
             0xE92D0007,  // push {r0-r2}
             0xE8BD0038,  // pop {r3-r5}
             0xE59F6008,  // ldr r6, [pc, #8]  -> 0x28 (sp value)
             0xE5967001,  // ldr r7, [r6, #1]  unaligned
             kBranchSelf, 0, 0x0C000100});
  r.bus.poke(0x0C000100, 0x44332211, 4);
  r.cpu.reset();
  r.cpu.run_until(seconds(1e-6));
  EXPECT_EQ(r.cpu.reg(3), 1u);
  EXPECT_EQ(r.cpu.reg(4), 2u);
  EXPECT_EQ(r.cpu.reg(5), 3u);
  EXPECT_EQ(r.cpu.reg(13), 0x0C000100u);
  EXPECT_EQ(r.cpu.reg(7), 0x11443322u);  // the word rotated by one byte
}

TEST(Core, BreakpointStopsBeforeTheInstructionAndResumes) {
  Rig r;
  r.load(0, {0xE3A00001, 0xE2800001, 0xE2800001, kBranchSelf});
  r.cpu.reset();
  r.cpu.add_breakpoint(0x8);
  EXPECT_EQ(r.cpu.run_until(seconds(1e-3)), StopReason::Breakpoint);
  EXPECT_EQ(r.cpu.pc(), 0x8u);
  EXPECT_EQ(r.cpu.reg(0), 2u);
  r.cpu.remove_breakpoint(0x8);
  r.cpu.run_until(seconds(2e-3));
  EXPECT_EQ(r.cpu.reg(0), 3u);
}

TEST(Core, ARunThatEndsBeforeABreakpointLeavesNoPatchInThePipeline) {
  // Short runs end at every instruction boundary, among them the one where
  // the branch has just fetched the breakpoint's (patched) word; the next
  // run must execute the original instruction, not the patch.
  Rig r;
  r.load(0, {0xEA000002});                  // b 0x10
  r.load(0x04, {0xE3A05001, kBranchSelf});  // undefined vector: mov r5, #1
  r.load(0x10, {0xE3A04001, kBranchSelf});  // mov r4, #1
  r.cpu.reset();
  r.cpu.add_breakpoint(0x10);
  bool stopped_at_it = false;
  for (int i = 0; i < 200 && r.cpu.reg(4) == 0 && r.cpu.reg(5) == 0; ++i) {
    StopReason why = r.cpu.run_until(r.sched.now() + r.sched.cycle_period());
    stopped_at_it = stopped_at_it || why == StopReason::Breakpoint;
  }
  EXPECT_EQ(r.cpu.reg(5), 0u) << "the patch word ran as an undefined instruction";
  EXPECT_EQ(r.cpu.reg(4), 1u);
  EXPECT_TRUE(stopped_at_it);
}

TEST(Core, PatchedBreakpointSurvivesACopyAndHidesFromDataReads) {
  // The program copies one instruction into SDRAM, reads it back and jumps
  // to it; the breakpoint sits on the copy's destination from the start.
  auto run = [](bool stepping) {
    Rig r;
    r.cpu.set_count_instructions(stepping);  // forces the one-at-a-time path
    r.load(0, {0xE59F0018,                   // ldr r0, =0x100
               0xE59F1018,                   // ldr r1, =0x0C000000
               0xE5902000,                   // ldr r2, [r0]
               0xE5812000,                   // str r2, [r1]
               0xE5913000,                   // ldr r3, [r1]
               0xE1A0F001,                   // mov pc, r1
               kBranchSelf, 0, 0x100, 0x0C000000});
    r.load(0x100, {0xE3A04007});  // mov r4, #7
    r.cpu.reset();
    r.cpu.add_breakpoint(0x0C000000);
    StopReason why = r.cpu.run_until(seconds(1e-3));
    EXPECT_EQ(why, StopReason::Breakpoint);
    EXPECT_EQ(r.cpu.pc(), 0x0C000000u);
    EXPECT_EQ(r.cpu.reg(3), 0xE3A04007u) << "the data read sees the copied word";
    EXPECT_EQ(r.cpu.reg(4), 0u);
    uint32_t word = 0;
    r.bus.peek(0x0C000000, 4, word);
    EXPECT_EQ(word, 0xE3A04007u) << "no patch left in memory while halted";
    uint64_t at_stop = r.cpu.cycles();
    // Resuming runs the breakpoint's own instruction.
    r.cpu.run_until(seconds(2e-3));
    EXPECT_EQ(r.cpu.reg(4), 7u);
    r.cpu.remove_breakpoint(0x0C000000);
    return at_stop;
  };
  EXPECT_EQ(run(false), run(true)) << "patched and stepped breakpoints stop at the same cycle";
}

TEST(Core, WaitStatesSetTheInstructionRate) {
  // The same loop on a bank of 1-cycle accesses and one of 6 runs slower on
  // the slow one, in proportion.
  auto count = [](uint16_t cycles) {
    Rig r;
    for (unsigned b = 0; b < 8; ++b) r.bus.set_bank_timing(b, BankTiming{4, cycles, cycles});
    r.load(0, {0xE2800001, 0xEAFFFFFD});  // add r0, #1 ; b 0
    r.cpu.reset();
    r.cpu.run_until(seconds(1e-4));
    return r.cpu.reg(0);
  };
  uint32_t fast = count(1), slow = count(6);
  EXPECT_GT(fast, 2 * slow);
}

TEST(Core, IdleSkippingLeavesTheSameStateAtTheSameTime) {
  // A loop polling a flag in RAM until an event sets it, then a counting
  // loop: the count at the end shows the exact cycle the poll ended at.
  auto run = [](bool skip, uint64_t* skipped) {
    Rig r;
    r.cpu.set_idle_skip(skip);
    r.load(0, {0xE59F1010,  // ldr r1, [pc, #16] -> 0x18
               0xE5D10000,  // ldrb r0, [r1]
               0xE3500000,  // cmp r0, #0
               0x0AFFFFFC,  // beq 0x04
               0xE2822001,  // add r2, r2, #1
               0xEAFFFFFD,  // b 0x10
               0x0C000000});
    r.cpu.reset();
    r.sched.schedule_at(seconds(1e-3) + 12345, [&](Picos) { r.bus.poke(0x0C000000, 1, 1); });
    r.cpu.run_until(seconds(2e-3));
    *skipped = r.cpu.skipped_cycles();
    std::vector<uint32_t> state;
    for (unsigned i = 0; i < 17; ++i) state.push_back(r.cpu.reg(i));
    state.push_back(static_cast<uint32_t>(r.cpu.cycles()));
    return state;
  };
  uint64_t skipped_on = 0, skipped_off = 0;
  auto on = run(true, &skipped_on);
  auto off = run(false, &skipped_off);
  EXPECT_EQ(on, off);
  EXPECT_GT(on[2], 1000u);
  EXPECT_EQ(skipped_off, 0u);
  EXPECT_GT(skipped_on, 60000u);  // nearly all of the first millisecond
}

TEST(Core, IdleSkippingIsExactWhenAnInterruptReturnsIntoTheLoop) {
  // The handler's exception return lands on the loop head with the loop's
  // registers; that arrival costs other cycles than the loop's own branch.
  auto run = [](bool skip) {
    Rig r;
    r.cpu.set_idle_skip(skip);
    r.load(0, {0xEA00003E});     // b 0x100
    r.load(0x18, {0xEA000078});  // b 0x200
    r.load(0x100, {0xE321F0D2,   // msr cpsr_c, #0xD2 (IRQ mode)
                   0xE59FD018,   // ldr sp, =0x0C001000
                   0xE321F013,   // msr cpsr_c, #0x13 (supervisor, IRQ on)
                   0xE59F1014,   // ldr r1, =0x0C000000
                   0xE5D10000,   // loop: ldrb r0, [r1]
                   0xE3500000,   // cmp r0, #0
                   0x0AFFFFFC,   // beq loop
                   0xE2822001,   // count: add r2, r2, #1
                   0xEAFFFFFD,   // b count
                   0x0C001000, 0x0C000000});
    r.load(0x200, {0xE24EE004,    // sub lr, lr, #4
                   0xE92D400F,    // push {r0-r3, lr}
                   0xE8FD800F});  // ldm sp!, {r0-r3, pc}^
    r.cpu.reset();
    r.sched.schedule_at(seconds(0.5e-3), [&](Picos) { r.lines.set(true); });
    r.sched.schedule_at(seconds(1e-3) + 12345, [&](Picos) { r.bus.poke(0x0C000000, 1, 1); });
    r.cpu.run_until(seconds(2e-3));
    std::vector<uint64_t> state;
    for (unsigned i = 0; i < 17; ++i) state.push_back(r.cpu.reg(i));
    state.push_back(r.cpu.cycles());
    state.push_back(r.lines.taken);
    return state;
  };
  EXPECT_EQ(run(true), run(false));
}

TEST(Core, IdleSkippingNeverSkipsALoopThatWritesMemory) {
  // The registers are the same at every pass of the loop head, but each
  // pass increments a word in SDRAM: not a fixed point.
  auto run = [](bool skip) {
    Rig r;
    r.cpu.set_idle_skip(skip);
    r.load(0, {0xE59F1010,  // ldr r1, [pc, #16] -> 0x18
               0xE5910000,  // loop: ldr r0, [r1]
               0xE2800001,  // add r0, r0, #1
               0xE5810000,  // str r0, [r1]
               0xE3A00000,  // mov r0, #0
               0xEAFFFFFA,  // b loop
               0x0C000000});
    r.cpu.reset();
    r.sched.schedule_at(seconds(1e-3), [](Picos) {});
    r.cpu.run_until(seconds(2e-3));
    uint32_t v = 0;
    r.bus.peek(0x0C000000, 4, v);
    return std::make_pair(v, r.cpu.skipped_cycles());
  };
  auto on = run(true), off = run(false);
  EXPECT_EQ(on.first, off.first);
  EXPECT_GT(on.first, 1000u);
  EXPECT_EQ(on.second, 0u);
}

TEST(Scheduler, EventsRunInTimeThenSchedulingOrder) {
  Scheduler s;
  std::vector<int> order;
  s.schedule_at(30, [&](Picos) { order.push_back(3); });
  s.schedule_at(10, [&](Picos) { order.push_back(1); });
  auto id = s.schedule_at(20, [&](Picos) { order.push_back(99); });
  s.schedule_at(10, [&](Picos w) {
    order.push_back(2);
    EXPECT_EQ(w, 10u);
  });
  s.cancel(id);
  EXPECT_FALSE(s.scheduled(id));
  s.run_until(25);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.now(), 25u);
  s.run_until(30);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.next_event_time(), kNever);
}

}  // namespace
}  // namespace ev40
