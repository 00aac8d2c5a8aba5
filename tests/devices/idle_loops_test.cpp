// Idle skipping of loops whose iteration holds calls and inner loops, and
// of loops that change what the compared registers do not show: each run
// with skipping against the same run executed instruction by instruction.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40 {
namespace {

struct Rig {
  Scheduler sched;
  Bus bus{sched};
  Cpu cpu{bus, sched};
  Rig() {
    bus.set_logger(nullptr);
    for (unsigned b = 0; b < 8; ++b) bus.set_bank_timing(b, BankTiming{4, 1, 1});
  }
  void load(uint32_t addr, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
      bus.poke(addr, w, 4);
      addr += 4;
    }
  }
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

}  // namespace
}  // namespace ev40
