// Counting loops run in closed form: the solver against hand-worked passes,
// and whole runs with the loop skipped against the same runs executed pass
// by pass by the interpreter.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/bus.h"
#include "core/counted_loop.h"
#include "core/cpu.h"
#include "core/scheduler.h"
#include "cpu_rig.h"

namespace ev40 {
namespace {

constexpr uint32_t kCode = 0x0C001000;  // loop head in SDRAM
constexpr uint32_t kStack = 0x0C008000;

// busy_loop's body: the counter is a volatile word on the stack.
const std::vector<uint32_t> kStackCounter = {
    0xE59D3004,  // ldr r3, [sp, #4]
    0xE2433001,  // sub r3, r3, #1
    0xE58D3004,  // str r3, [sp, #4]
    0xE59D3004,  // ldr r3, [sp, #4]
    0xE3530000,  // cmp r3, #0
    0x1AFFFFF9,  // bne head
};

// The bus alone, for the solver, which reads the loop's code and data.
using Fixture = devtest::BusRig;

LoopState state_with(std::initializer_list<std::pair<unsigned, uint32_t>> regs, uint32_t cpsr = 0x600000D3) {
  LoopState s{};
  for (auto [r, v] : regs) s.r[r] = v;
  s.cpsr = cpsr;
  return s;
}

TEST(CountedLoop, SolvesTheLoopsADelayCompilesTo) {
  // Each case: body, state at the head (after at least one pass), passes
  // still taken, and the state after two of them, worked by hand.
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
    LoopState at_head;
    uint32_t counter_word;  // value of [sp, #4], when the loop uses it
    uint64_t passes_left;
    uint32_t reg, reg_after2;  // one register and its value after two passes
    uint32_t flags_after2;     // NZCV after two passes
  };
  const std::vector<Case> cases = {
      {"volatile counter on the stack", kStackCounter, state_with({{3, 1000}, {13, kStack}}), 1000, 999, 3, 998,
       0x2},  // cmp 998, #0: C set
      {"register counted down with SUBS",
       {0xE2500001, 0x1AFFFFFD},  // subs r0, r0, #1 ; bne head
       state_with({{0, 5}}),
       0,
       4,
       0,
       3,
       0x2},
      {"register counted up to a limit in another register",
       {0xE2811001, 0xE1510002, 0x1AFFFFFC},  // add r1, r1, #1 ; cmp r1, r2 ; bne head
       state_with({{1, 7}, {2, 10}}),
       0,
       2,
       1,
       9,
       0x8},  // cmp 9, 10: N, borrow
      {"step of three reaching the limit exactly",
       {0xE2444003, 0xE3540000, 0x1AFFFFFC},  // sub r4, r4, #3 ; cmp r4, #0 ; bne head
       state_with({{4, 30}}),
       0,
       9,
       4,
       24,
       0x2},
      {"counter through the sign bit: N changes on the way",
       {0xE2500001, 0x1AFFFFFD},  // subs r0, r0, #1 ; bne head
       state_with({{0, 0x80000001u}}),
       0,
       0x80000000u,
       0,
       0x7FFFFFFFu,
       0x3},  // 0x80000000-1: C, V
      {"CMN against a negative limit",
       {0xE2455001, 0xE3750005, 0x1AFFFFFC},  // sub r5, r5, #1 ; cmn r5, #5 ; bne head
       state_with({{5, 0}}),
       0,
       4,
       5,
       0xFFFFFFFEu,
       0x2},  // -2 + 5 = 3: carry out
      {"an even step that never meets the limit",
       {0xE2800002, 0xE3500007, 0x1AFFFFFC},  // add r0, r0, #2 ; cmp r0, #7 ; bne head
       state_with({{0, 0}}),
       0,
       CountedLoop::kEndless,
       0,
       4,
       0x8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.load(kCode, c.body);
    if (c.counter_word) f.bus.poke(kStack + 4, c.counter_word, 4);
    CountedLoop loop;
    ASSERT_TRUE(loop.analyse(f.bus, kCode, c.at_head));
    EXPECT_EQ(loop.passes_left(), c.passes_left);
    LoopState s = c.at_head;
    uint32_t addr[CountedLoop::kMaxWords], value[CountedLoop::kMaxWords];
    unsigned words = loop.after(2, s, addr, value);
    EXPECT_EQ(s.r[c.reg], c.reg_after2);
    EXPECT_EQ(s.cpsr >> 28, c.flags_after2);
    EXPECT_EQ(s.cpsr & 0x0FFFFFFFu, c.at_head.cpsr & 0x0FFFFFFFu) << "mode and masks untouched";
    if (c.counter_word) {
      ASSERT_EQ(words, 1u);
      EXPECT_EQ(addr[0], kStack + 4);
      EXPECT_EQ(value[0], c.counter_word - 2);
    } else {
      EXPECT_EQ(words, 0u);
    }
  }
}

TEST(CountedLoop, RefusesWhatItCannotSolve) {
  const LoopState s = state_with({{0, 100}, {1, 0x01D00020}, {3, 100}, {13, kStack}});
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
    uint32_t head;
  };
  const std::vector<Case> cases = {
      {"a store to a device register", {0xE5810000, 0xE2500001, 0x1AFFFFFC}, kCode},  // str r0, [r1] ...
      {"a store into its own code",
       {0xE58F0000, 0xE2500001, 0x1AFFFFFC},  // str r0, [pc] has a PC base
       kCode},
      {"a sum of two changing values", {0xE0900003, 0xE2833001, 0x1AFFFFFC}, kCode},  // adds r0, r0, r3
      {"no compare: the branch tests flags the loop never sets", {0xE2400001, 0x1AFFFFFD}, kCode},
      {"MOVS, whose carry comes from the shifter", {0xE1B00000, 0xE2500001, 0x1AFFFFFC}, kCode},
      {"a conditional instruction in the body", {0x12400001, 0xE3500000, 0x1AFFFFFC}, kCode},
      {"a byte load", {0xE5DD3004, 0xE2500001, 0x1AFFFFFC}, kCode},
      {"a branch that is not back to the head", {0xE2500001, 0x1AFFFFFE}, kCode},
      {"a BEQ back to the head", {0xE2500001, 0x0AFFFFFD}, kCode},
      {"a head that is not word aligned", {0xE2500001, 0x1AFFFFFD}, kCode + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.load(kCode, c.body);
    CountedLoop loop;
    EXPECT_FALSE(loop.analyse(f.bus, c.head, s));
  }
  // A store into the loop's own code through an ordinary base register.
  Fixture f;
  f.load(kCode, {0xE5810000, 0xE2500001, 0x1AFFFFFC});  // str r0, [r1] ; subs ; bne
  CountedLoop loop;
  LoopState own = s;
  own.r[1] = kCode + 4;
  EXPECT_FALSE(loop.analyse(f.bus, kCode, own));
  // A derived value not yet following the counter (first arrival).
  f.load(kCode, kStackCounter);
  f.bus.poke(kStack + 4, 50, 4);
  LoopState first = s;
  first.r[3] = 7;  // r3 should hold the counter's value at the head
  EXPECT_FALSE(loop.analyse(f.bus, kCode, first));
}

// A whole board without devices: code in SDRAM, an event source, the core,
// every bank 16 bits wide, SDRAM-like (a first access 2 cycles, a
// sequential one 1).
struct Rig : devtest::CpuRig {
  Rig() : CpuRig(BankTiming{2, 2, 1}) {}
};

struct RunResult {
  std::vector<uint32_t> regs;
  uint64_t cycles;
  uint64_t instructions;
  std::vector<uint32_t> memory;
  std::vector<Picos> event_pcs;  // PC, cycle and instruction count seen by each event (where it landed)
  uint64_t skipped;
  bool operator==(const RunResult& o) const {
    return regs == o.regs && cycles == o.cycles && instructions == o.instructions && memory == o.memory &&
           event_pcs == o.event_pcs;
  }
};

void PrintTo(const RunResult& r, std::ostream* os) {
  *os << "pc " << std::hex << r.regs[15] << " r0 " << r.regs[0] << " r2 " << r.regs[2] << " r3 " << r.regs[3]
      << " cpsr " << r.regs[16] << std::dec << " cycles " << r.cycles << " instructions " << r.instructions
      << " events " << r.event_pcs.size() / 3;
  for (size_t i = 0; i + 2 < r.event_pcs.size() && i < 9; i += 3)
    *os << " [" << std::hex << r.event_pcs[i] << std::dec << " @" << r.event_pcs[i + 1] << " #" << r.event_pcs[i + 2]
        << "]";
}

// Runs `program` (placed at kCode, started there in supervisor mode) to
// `until`, with events every `event_every` seconds recording the PC; with
// `to_count`, first to that instruction count.
RunResult run_program(const std::vector<uint32_t>& program, double until, double event_every, bool skip,
                      uint64_t to_count = 0) {
  Rig r;
  r.cpu.set_idle_skip(skip);
  r.load(kCode, program);
  r.load(0, {0xE51FF004, kCode});  // reset: ldr pc, [pc, #-4] ; .word kCode
  r.cpu.reset();
  RunResult out;
  std::function<void(Picos)> tick = [&](Picos when) {
    out.event_pcs.push_back(r.cpu.pc());
    out.event_pcs.push_back(r.cpu.cycles());
    out.event_pcs.push_back(r.cpu.instructions());
    r.sched.schedule_at(when + seconds(event_every), tick);
  };
  if (event_every > 0) r.sched.schedule_at(seconds(event_every), tick);
  if (to_count) {
    EXPECT_EQ(r.cpu.run_to(to_count, seconds(until)), StopReason::TimeReached);
    EXPECT_EQ(r.cpu.instructions(), to_count);
  } else {
    r.cpu.run_until(seconds(until));
  }
  for (unsigned i = 0; i < 17; ++i) out.regs.push_back(r.cpu.reg(i));
  out.cycles = r.cpu.cycles();
  out.instructions = r.cpu.instructions();
  for (uint32_t a = kStack - 16; a < kStack + 16; a += 4) {
    uint32_t v = 0;
    r.bus.peek(a, 4, v);
    out.memory.push_back(v);
  }
  out.skipped = r.cpu.skipped_cycles() + r.cpu.computed_cycles();
  return out;
}

TEST(CountedLoop, ARunWithLoopsSkippedEndsInTheSameStateAtTheSameCycle) {
  // Each program: set up, a counting loop, then a loop counting r2 up for
  // ever, so the final r2 shows the exact cycle at which the counting loop
  // ended. Events every 100 us land inside the loop; each records the PC and
  // cycle it interrupted, which must be the same both ways.
  const uint32_t set_sp = 0xE59FD000;  // ldr sp, [pc] (literal two words on)
  const uint32_t skip1 = 0xEA000000;   // b over the literal
  struct Case {
    const char* what;
    std::vector<uint32_t> program;
  };
  const std::vector<Case> cases = {
      {"volatile counter on the stack (the firmware's busy loop)",
       {set_sp, skip1, kStack, 0xE59F0034,  // ldr r0, =count
        0xE24DD008,                         // sub sp, sp, #8
        0xE58D0004,                         // str r0, [sp, #4]
        0xE59D3004,                         // ldr r3, [sp, #4]
        0xE3530000,                         // cmp r3, #0
        0x0A000005,                         // beq out
        0xE59D3004, 0xE2433001, 0xE58D3004, 0xE59D3004, 0xE3530000,
        0x1AFFFFF9,  // bne
        0xE28DD008,  // out: add sp, sp, #8
        0xE2822001,  // add r2, r2, #1
        0xEAFFFFFD,  // b
        20000}},
      {"register counted down",
       {0xE59F000C,  // ldr r0, =count
        0xE2500001,  // subs r0, r0, #1
        0x1AFFFFFD,  // bne
        0xE2822001,  // add r2, r2, #1
        0xEAFFFFFD,  // b
        100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult on = run_program(c.program, 20e-3, 100e-6, true);
    RunResult off = run_program(c.program, 20e-3, 100e-6, false);
    EXPECT_EQ(on, off);
    EXPECT_GT(on.regs[2], 1000u) << "the loop ended well before the run did";
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_GT(on.skipped, on.cycles / 4) << "most of the loop's passes were not executed";
  }
}

// A run to an instruction count inside a counting loop (as reverse
// execution does from a snapshot) stops at that very instruction: the
// registers, the counter in memory, the cycles and the count are those of
// the run that executes every pass.
TEST(CountedLoop, ARunToACountInsideTheLoopStopsThereAsExecuted) {
  const std::vector<uint32_t> program = {
      0xE59FD000, 0xEA000000, kStack,     0xE59F0034,  // ldr sp ; b ; .word ; ldr r0, =count
      0xE24DD008, 0xE58D0004,                          // sub sp, sp, #8 ; str r0, [sp, #4]
      0xE59D3004, 0xE3530000, 0x0A000005,              // ldr r3, [sp, #4] ; cmp r3, #0 ; beq out
      0xE59D3004, 0xE2433001, 0xE58D3004, 0xE59D3004, 0xE3530000, 0x1AFFFFF9,  // the loop
      0xE28DD008, 0xE2822001, 0xEAFFFFFD, 300000};                             // out: ...
  // Counts at the loop's first passes, deep inside (on each instruction of
  // a pass), at its last passes and after it.
  for (uint64_t n : {20ull, 61ull, 100001ull, 100002ull, 100003ull, 100004ull, 100005ull, 100006ull, 1799990ull,
                     1800005ull, 1800100ull}) {
    SCOPED_TRACE(n);
    RunResult on = run_program(program, 1.0, 0, true, n);
    RunResult off = run_program(program, 1.0, 0, false, n);
    EXPECT_EQ(on, off);
  }
  RunResult on = run_program(program, 1.0, 0, true, 1000000);
  EXPECT_GT(on.skipped, on.cycles / 2) << "the run to a count skipped passes on the way";
}

TEST(CountedLoop, AnEndlessCountStopsAtTheRunLimitAsExecuted) {
  // add r0, r0, #2 ; cmp r0, #7 ; bne: never ends; the run's end and the
  // events fall where executing every pass puts them.
  const std::vector<uint32_t> program = {0xE2800002, 0xE3500007, 0x1AFFFFFC};
  RunResult on = run_program(program, 5e-3, 333e-6, true);
  RunResult off = run_program(program, 5e-3, 333e-6, false);
  EXPECT_EQ(on, off);
  EXPECT_GT(on.skipped, on.cycles / 2);
}

}  // namespace
}  // namespace ev40
