// The glue's shortcuts at a branch (a target both loop detectors have
// given up, a branch away from the idle candidate, the translated block's
// own test for a branch with nothing to do, and its own count of branches
// away, look-up of given-up targets and, in ARM state, move of the
// counting-loop watch, folded into the detectors at every stop) against
// the detectors' full
// path at every branch: ARM, Thumb and mixed programs with idle loops,
// counting loops and loops the detectors give up, the ROM's wait states
// changing under them, stopped at made-up times and instruction counts.
// At every stop the registers, the clock, the counts, the CPU's snapshot
// and the detectors' whole state must be the same both ways and on every
// core, and the same registers, clock and count as a run that executes
// every instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "cpu_rig.h"

namespace ev40 {
namespace {

// Two Thumb instructions to a word, the first in its low half.
std::vector<uint32_t> thumb(const std::vector<uint16_t>& halves) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < halves.size(); i += 2)
    words.push_back(halves[i] | (i + 1 < halves.size() ? uint32_t{halves[i + 1]} << 16 : 0u));
  return words;
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// add r0, pc, #1 ; bx r0: on into Thumb code at 8.
const std::vector<uint32_t> kToThumb = {0xE28F0001, 0xE12FFF10};

struct Program {
  const char* name;
  std::vector<uint32_t> image;  // at 0
  double flag_at;               // seconds: an event sets the byte at 0x0C000003
  bool idle;                    // idle iterations are skipped
  bool counted;                 // passes run in closed form
};

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"arm keypad poll: a call to a scan with an inner loop",
       {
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
       },
       1.3e-3,
       true,
       false},
      {"arm fills given up, delays in closed form, then a spin",
       devtest::fill_delay_spin_program(0xE3A03B02),  // delay 0x800
       1.0, true, true},
      {"thumb keypad poll: a call to a scan with an inner loop",
       kToThumb +
           thumb({
               0x4906,          // 08 ldr r1, [pc, #24]   (0x0C000000)
               0xF000, 0xF804,  // 0A loop: bl scan
               0x2800,          // 0E cmp r0, #0
               0xD0FB,          // 10 beq loop
               0x3201,          // 12 count: adds r2, #1
               0xE7FD,          // 14 b count
               0x2300,          // 16 scan: movs r3, #0
               0x5CC8,          // 18 row: ldrb r0, [r1, r3]
               0x3301,          // 1A adds r3, #1
               0x2B04,          // 1C cmp r3, #4
               0xD1FB,          // 1E bne row
               0x4770,          // 20 bx lr
               0x46C0,          // 22 nop
           }) +
           std::vector<uint32_t>{0x0C000000},  // 24
       1.3e-3, true, false},
      {"thumb delay loop (executed), then a tight poll",
       kToThumb +
           thumb({
               0x4904,  // 08 ldr r1, [pc, #16]   (0x0C000000)
               0x2340,  // 0A movs r3, #0x40
               0x021B,  // 0C lsls r3, r3, #8
               0x3B01,  // 0E delay: subs r3, #1
               0xD1FD,  // 10 bne delay
               0x78C8,  // 12 poll: ldrb r0, [r1, #3]
               0x2800,  // 14 cmp r0, #0
               0xD0FC,  // 16 beq poll
               0x3201,  // 18 count: adds r2, #1
               0xE7FD,  // 1A b count
           }) +
           std::vector<uint32_t>{0x0C000000},  // 1C
       1.7e-3, true, false},
      {"thumb fills given up, calls to a delay, then a spin",
       kToThumb +
           thumb({
               0x4908,          // 08 ldr r1, [pc, #32]   (0x0C000100)
               0x2400,          // 0A movs r4, #0
               0x22C8,          // 0C outer: movs r2, #200
               0x1C0E,          // 0E adds r6, r1, #0
               0xC604,          // 10 fill: stmia r6!, {r2}
               0x3A01,          // 12 subs r2, #1
               0xD1FC,          // 14 bne fill
               0xF000, 0xF804,  // 16 bl wait
               0x3401,          // 1A adds r4, #1
               0x2C08,          // 1C cmp r4, #8
               0xD1F5,          // 1E bne outer
               0xE7FE,          // 20 spin: b spin
               0x2310,          // 22 wait: movs r3, #16
               0x011B,          // 24 lsls r3, r3, #4
               0x3B01,          // 26 delay: subs r3, #1
               0xD1FD,          // 28 bne delay
               0x4770,          // 2A bx lr
           }) +
           std::vector<uint32_t>{0x0C000100},  // 2C
       1.0, true, false},
      // Ten inner loops in a row (each `movs r3, #n`, then r3 counting down
      // to 0 at its head), each given up, so the ring of given-up
      // points turns and they are taken again and again; while the outer
      // loop's head is the candidate the inner loops' branches go away
      // from it until its patience runs out in the middle of one.
      {"thumb inner loops past the ring of given-up points",
       kToThumb + thumb({
                      0x3401,                          // 08 outer: adds r4, #1
                      0x230C, 0x18ED, 0x3B01, 0xD1FC,  // 0A movs r3, #12 ; 0C: adds r5, r3 ; subs r3, #1 ; bne 0C
                      0x230F, 0x18ED, 0x3B01, 0xD1FC,  // 12 movs r3, #15 ; 14: adds r5, r3 ; subs r3, #1 ; bne 14
                      0x2312, 0x18ED, 0x3B01, 0xD1FC,  // 1A movs r3, #18 ; 1C: adds r5, r3 ; subs r3, #1 ; bne 1C
                      0x2315, 0x18ED, 0x3B01, 0xD1FC,  // 22 movs r3, #21 ; 24: adds r5, r3 ; subs r3, #1 ; bne 24
                      0x2318, 0x18ED, 0x3B01, 0xD1FC,  // 2A movs r3, #24 ; 2C: adds r5, r3 ; subs r3, #1 ; bne 2C
                      0x231B, 0x18ED, 0x3B01, 0xD1FC,  // 32 movs r3, #27 ; 34: adds r5, r3 ; subs r3, #1 ; bne 34
                      0x231E, 0x18ED, 0x3B01, 0xD1FC,  // 3A movs r3, #30 ; 3C: adds r5, r3 ; subs r3, #1 ; bne 3C
                      0x2321, 0x18ED, 0x3B01, 0xD1FC,  // 42 movs r3, #33 ; 44: adds r5, r3 ; subs r3, #1 ; bne 44
                      0x2324, 0x18ED, 0x3B01, 0xD1FC,  // 4A movs r3, #36 ; 4C: adds r5, r3 ; subs r3, #1 ; bne 4C
                      0x2327, 0x18ED, 0x3B01, 0xD1FC,  // 52 movs r3, #39 ; 54: adds r5, r3 ; subs r3, #1 ; bne 54
                      0xE7D5,                          // 5A b outer
                  }),
       1.0, false, false},
      // (Each closed-form run of the delay starts the idle detector afresh:
      // the poll round it is never skipped.)
      {"arm delay and poll calling thumb code with a counting loop",
       std::vector<uint32_t>{
           0xE3A01303,  // 00 mov r1, #0x0C000000
           0xE59F5020,  // 04 ldr r5, [pc, #32]   (0x31)
           0xE3A03A01,  // 08 outer: mov r3, #0x1000
           0xE2533001,  // 0C delay: subs r3, r3, #1
           0x1AFFFFFD,  // 10 bne delay
           0xE1A0E00F,  // 14 mov lr, pc
           0xE12FFF15,  // 18 bx r5
           0xE3500000,  // 1C cmp r0, #0
           0x0AFFFFF8,  // 20 beq outer
           0xE2822001,  // 24 count: add r2, r2, #1
           0xEAFFFFFD,  // 28 b count
           0x00000031,  // 2C
       } + thumb({
               0x2408,  // 30 movs r4, #8
               0x3C01,  // 32 inner: subs r4, #1
               0xD1FD,  // 34 bne inner
               0x78C8,  // 36 ldrb r0, [r1, #3]
               0x4770,  // 38 bx lr
               0x46C0,  // 3A nop
           }),
       1.9e-3, false, true},
      // One address run in both states: the Thumb branch there (a BX into
      // the halfword `bx r1`) goes on at once into an ARM branch there (a
      // counting loop's head), after a loop that outlasts the idle
      // detector's patience: the quiet target of one state must not stand
      // for the other's.
      {"a counting loop entered through a thumb halfword at its head",
       std::vector<uint32_t>{
           0xE3A01C01,  // 00 mov r1, #0x100
           0xE2815001,  // 04 add r5, r1, #1
           0xE2866001,  // 08 outer: add r6, r6, #1
           0xE3A03040,  // 0C mov r3, #64
           0xE3A08046,  // 10 mov r8, #70
           0xE0299008,  // 14 mix: eor r9, r9, r8
           0xE2588001,  // 18 subs r8, r8, #1
           0x1AFFFFFC,  // 1C bne mix
           0xE12FFF15,  // 20 bx r5
       } + std::vector<uint32_t>(0x37, 0u) +
           std::vector<uint32_t>{
               0xE3A04708,  // 100 mov r4, #0x200000; in Thumb state: bx r1
               0xE2533001,  // 104 subs r3, r3, #1
               0x1AFFFFFC,  // 108 bne 0x100
               0xEAFFFFBD,  // 10C b outer
           },
       1.0, false, true},
  };
  return table;
}

struct Rig {
  Scheduler sched;
  Bus bus{sched};
  Cpu cpu;
  explicit Rig(CpuKind kind) : cpu(bus, sched, kind) {
    bus.set_logger(nullptr);
    for (unsigned b = 0; b < 8; ++b) bus.set_bank_timing(b, BankTiming{4, 1, 1});
  }
};

struct Stop {
  std::vector<uint64_t> machine;   // r0-r15, CPSR, SPSR, cycles, instructions
  std::vector<uint8_t> snapshot;   // the CPU's (banks, pipeline, idle detector)
  std::vector<uint8_t> detectors;  // the loop detectors' state
  uint64_t skipped = 0, computed = 0;
};

// The program run to 4 ms in made-up steps (to a time, or a number of
// instructions on), the state at every stop.
std::vector<Stop> run(CpuKind kind, const Program& p, bool shortcuts, bool idle_skip, uint32_t seed) {
  Rig r(kind);
  r.cpu.set_idle_skip(idle_skip);
  r.cpu.set_branch_shortcuts(shortcuts);
  uint32_t addr = 0;
  for (uint32_t w : p.image) {
    r.bus.poke(addr, w, 4);
    addr += 4;
  }
  r.cpu.reset();
  r.sched.schedule_at(seconds(p.flag_at) + 12345, [&](Picos) { r.bus.poke(0x0C000003, 1, 1); });
  // The ROM's wait states change under the running loops: every branch
  // after it fetches at the new cost.
  r.sched.schedule_at(seconds(0.7e-3) + 777, [&](Picos) { r.bus.set_bank_timing(0, BankTiming{4, 3, 2}); });
  std::mt19937 rng(seed);
  std::vector<Stop> stops;
  const Picos end = seconds(4e-3);
  Picos t = 0;
  while (t < end) {
    t = std::min(end, t + seconds(1e-6) * (1 + rng() % 200));
    if (rng() % 3 == 0)
      r.cpu.run_to(r.cpu.instructions() + 1 + rng() % 3000, t);
    else
      r.cpu.run_until(t);
    Stop s;
    for (unsigned i = 0; i < 18; ++i) s.machine.push_back(r.cpu.reg(i));
    s.machine.push_back(r.cpu.cycles());
    s.machine.push_back(r.cpu.instructions());
    StateWriter w;
    r.cpu.save(w);
    s.snapshot = w.buffer();
    s.detectors = r.cpu.loop_detector_state();
    s.skipped = r.cpu.skipped_cycles();
    s.computed = r.cpu.computed_cycles();
    stops.push_back(std::move(s));
  }
  EXPECT_EQ(r.cpu.divergence(), "");
  return stops;
}

TEST(BranchShortcuts, LeaveTheLoopDetectorsAsTheirFullPathDoes) {
  std::vector<CpuKind> kinds = {CpuKind::Interp};
  for (CpuKind k : {CpuKind::Jit, CpuKind::JitCheck, CpuKind::Mgba})
    if (cpu_kind_available(k)) kinds.push_back(k);
  for (const Program& p : programs()) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      // The interpreter's run with the shortcuts: every core's must be the
      // same, the detectors' state included (a translated block refills
      // the pipeline itself at a branch the glue has nothing to do for).
      const std::vector<Stop> reference = run(CpuKind::Interp, p, true, true, seed);
      const std::vector<Stop> reference_every = run(CpuKind::Interp, p, true, false, seed);
      for (CpuKind kind : kinds) {
        SCOPED_TRACE(std::string(p.name) + ", " + cpu_kind_name(kind) + ", seed " + std::to_string(seed));
        const std::vector<Stop> fast = run(kind, p, true, true, seed);
        const std::vector<Stop> full = run(kind, p, false, true, seed);
        const std::vector<Stop> every = run(kind, p, true, false, seed);
        ASSERT_EQ(fast.size(), full.size());
        ASSERT_EQ(fast.size(), every.size());
        ASSERT_EQ(fast.size(), reference.size());
        for (size_t i = 0; i < fast.size(); ++i) {
          ASSERT_EQ(fast[i].machine, reference[i].machine) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(fast[i].snapshot, reference[i].snapshot) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(every[i].snapshot, reference_every[i].snapshot) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(fast[i].detectors, reference[i].detectors) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(fast[i].skipped, reference[i].skipped) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(fast[i].computed, reference[i].computed) << "stop " << i << ": as the interpreter";
          ASSERT_EQ(fast[i].machine, full[i].machine) << "stop " << i;
          ASSERT_EQ(fast[i].snapshot, full[i].snapshot) << "stop " << i;
          ASSERT_EQ(fast[i].detectors, full[i].detectors) << "stop " << i;
          ASSERT_EQ(fast[i].skipped, full[i].skipped) << "stop " << i;
          ASSERT_EQ(fast[i].computed, full[i].computed) << "stop " << i;
          ASSERT_EQ(fast[i].machine, every[i].machine) << "stop " << i << ": as executing every instruction";
        }
        const Stop& last = fast.back();
        if (p.idle)
          EXPECT_GT(last.skipped, 0u) << "idle iterations skipped";
        else
          EXPECT_EQ(last.skipped, 0u);
        if (p.counted)
          EXPECT_GT(last.computed, 0u) << "passes run in closed form";
        else
          EXPECT_EQ(last.computed, 0u) << "no passes run in closed form";
        EXPECT_EQ(every.back().skipped + every.back().computed, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace ev40
