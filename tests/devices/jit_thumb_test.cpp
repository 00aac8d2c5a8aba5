// The translator computes Thumb code through its ARM emitters, with each
// Thumb instruction given as an ARM one (core/jit/thumb_as_arm.h). Here
// every one of the 65536 Thumb opcodes is checked: where it has an ARM
// form, our interpreter's Thumb handler and its ARM handler for that form
// run from the same random states (registers with special values and
// addresses in memory, flags, every mode, memory whose wait states depend
// on the address and width), the ARM run charged with the Thumb run's
// 16-bit fetch costs; registers, banks, flags, the pipeline, every bus
// access (kind, address, width, value, order), memory and cycles must
// agree. The Thumb handler is the oracle. Branches and the halves of BL
// are checked against what the handler does with them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/arm_interp.h"
#include "core/bus.h"
#include "core/cpu.h"
#include "core/jit/thumb_as_arm.h"
#include "core/scheduler.h"

namespace ev40 {
namespace {

using jit::ThumbAsArm;

constexpr uint32_t kMemBytes = 1024;
constexpr uint32_t kMemMask = kMemBytes - 1;

struct Access {
  char kind;  // L load, S store, R region, E events, W SWI, U undefined, C CPSR written
  uint32_t addr, value;
  unsigned width;
  bool operator==(const Access&) const = default;
};

std::string describe(const std::vector<Access>& log) {
  std::string s;
  char buf[48];
  for (const Access& a : log) {
    std::snprintf(buf, sizeof buf, " [%c %08X %08X w%u]", a.kind, a.addr, a.value, a.width);
    s += buf;
  }
  return s.empty() ? " (none)" : s;
}

// Wait states that differ by address and width.
int access_cost(uint32_t addr, unsigned width) {
  return 1 + static_cast<int>((addr >> 5) & 3) + (width == 4 ? 2 : width == 2 ? 1 : 0);
}

// Fetch costs: the Thumb run's 16-bit ones, and 32-bit ones it must not
// use; the ARM run gets the 16-bit ones as its 32-bit costs, and 16-bit
// costs it must not use.
constexpr uint32_t kN16 = 3, kS16 = 1, kUnusedN = 11, kUnusedS = 7;

struct Host;
using Core = ArmInterp<Host>;

struct Host {
  Core* core = nullptr;
  alignas(4) std::array<uint8_t, kMemBytes + 4> mem{};
  std::vector<Access> log;
  uint32_t region_n = kN16, region_s = kS16;  // what a refill sets for the 16-bit costs
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    *cycles += access_cost(addr, width);
    uint32_t v = 0;
    std::memcpy(&v, &mem[addr & kMemMask], width);
    log.push_back({'L', addr, v, width});
    return v;
  }
  void store(uint32_t addr, uint32_t v, unsigned width, int* cycles) {
    *cycles += access_cost(addr, width);
    std::memcpy(&mem[addr & kMemMask], &v, width);
    log.push_back({'S', addr, v, width});
  }
  void set_active_region(uint32_t addr) {
    log.push_back({'R', addr, 0, 0});
    core->memory.activeRegion = reinterpret_cast<const uint32_t*>(mem.data());
    core->memory.activeMask = (kMemMask & ~3u) | (core->thumb ? 2u : 0u);
    core->memory.activeNonseqCycles16 = region_n;
    core->memory.activeSeqCycles16 = region_s;
  }
  void process_events() { log.push_back({'E', 0, 0, 0}); }
  void swi() { log.push_back({'W', 0, 0, 0}); }
  void undefined(uint32_t opcode) { log.push_back({'U', opcode, 0, 0}); }
  void cpsr_written() { log.push_back({'C', 0, 0, 0}); }
};

struct Machine {
  Host host;
  Core core;
  Machine() {
    host.core = &core;
    core.host = &host;
  }
};

// A small, fast generator (xorshift64*): the states are what costs here.
struct Rng {
  uint64_t x;
  explicit Rng(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull | 1) {}
  uint32_t operator()() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return static_cast<uint32_t>((x * 0x2545F4914F6CDD1Dull) >> 32);
  }
};

const uint32_t kModes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};

uint32_t interesting(Rng& rng) {
  static const uint32_t special[] = {0,          1,          2,          31,         32,         33,
                                     0xFF,       0x100,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                     0xFFFFFF80, 0x0000FFFF, 0x00FFFFFF, 0xFF000000, 0x00008000, 0xFFFF8000};
  switch (rng() % 5) {
    case 0:
      return special[rng() % std::size(special)];
    case 1:
      return rng() & kMemMask;  // an address in memory
    case 2:
      return 0x0C000000u | (rng() & 0xFFFF);  // one that mirrors into it
    case 3:
      return rng() & 0xFF;
    default:
      return rng();
  }
}

// A random state in Thumb state with the instruction at `addr` (r15 reads
// addr + 4, the pipeline holds it and the next halfword).
struct Start {
  ArmState state;
  std::array<uint8_t, kMemBytes + 4> mem;
  uint32_t addr;
};

Start random_start(Rng& rng, uint32_t op) {
  Start s;
  s.state = ArmState{};
  uint64_t x = (static_cast<uint64_t>(rng()) << 32) | rng() | 1;  // the memory's pattern (xorshift)
  for (uint32_t i = 0; i < kMemBytes + 4; i += 4) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto w = static_cast<uint32_t>(x >> 16);
    std::memcpy(&s.mem[i], &w, 4);
  }
  s.addr = 0x0C000000u | ((0x40 + (rng() % 0x300)) & ~1u);
  const uint16_t op16 = static_cast<uint16_t>(op);
  std::memcpy(&s.mem[s.addr & kMemMask], &op16, 2);
  ArmState& st = s.state;
  const uint32_t mode = kModes[rng() % std::size(kModes)];
  st.cpsr = (rng() & 0xF00000C0u) | mode | arm::kT;
  st.spsr = (rng() & 0xF00000FFu) | kModes[rng() % std::size(kModes)];
  st.privilegeMode = mode;
  st.thumb = true;
  for (int i = 0; i < 15; ++i) st.gprs[i] = static_cast<int32_t>(interesting(rng));
  for (auto& bank : st.bankedRegisters)
    for (auto& r : bank) r = static_cast<int32_t>(interesting(rng));
  for (auto& r : st.bankedSPSRs) r = static_cast<int32_t>((rng() & 0xF00000FFu) | kModes[rng() % 7]);
  st.shifterOperand = static_cast<int32_t>(rng());
  st.shifterCarryOut = static_cast<int32_t>(rng() & 1);
  st.gprs[15] = static_cast<int32_t>(s.addr + 4);
  uint16_t next = 0;
  std::memcpy(&next, &s.mem[(s.addr + 2) & kMemMask], 2);
  st.prefetch[0] = op16;
  st.prefetch[1] = next;
  st.cycles = 0;
  st.nextEvent = 0x7FFFFFFF;
  return s;
}

// The machine in the start state with the given fetch costs; returns the
// cycles its handler call charged (the core's cycles plus the handler's).
void enter(Machine& m, const Start& s, uint32_t n32, uint32_t s32, uint32_t n16, uint32_t s16) {
  static_cast<ArmState&>(m.core) = s.state;
  m.host.mem = s.mem;
  m.host.log.clear();
  m.core.memory.activeRegion = reinterpret_cast<const uint32_t*>(m.host.mem.data());
  m.core.memory.activeMask = (kMemMask & ~3u) | 2u;
  m.core.memory.activeNonseqCycles32 = n32;
  m.core.memory.activeSeqCycles32 = s32;
  m.core.memory.activeNonseqCycles16 = n16;
  m.core.memory.activeSeqCycles16 = s16;
}
int32_t run_thumb(Machine& m, const Start& s, uint32_t op) {
  enter(m, s, kUnusedN, kUnusedS, kN16, kS16);
  int cc = static_cast<int>(1 + kS16);
  Core::thumb_handler(op)(&m.core, op, cc);
  return m.core.cycles + cc;
}
// The ARM form as the translator runs it in Thumb state: r15 reads the
// Thumb PC value, the 16-bit fetch costs stand for the 32-bit ones, then
// the fix-up; the shifter state stays as it was (the emitters leave it).
int32_t run_arm(Machine& m, const Start& s, const ThumbAsArm& form) {
  enter(m, s, kN16, kS16, kUnusedN, kUnusedS);
  m.core.gprs[15] = static_cast<int32_t>(form.pc);
  int cc = static_cast<int>(1 + kS16);
  Core::arm_handler(form.arm)(&m.core, form.arm, cc);
  if (form.after == ThumbAsArm::After::ClearV) m.core.cpsr &= ~arm::kV;
  if (form.after == ThumbAsArm::After::SetNZ) {
    const uint32_t d = static_cast<uint32_t>(m.core.gprs[form.nz_reg]);
    m.core.cpsr = (m.core.cpsr & ~(arm::kN | arm::kZ)) | (d & arm::kN) | (d ? 0 : arm::kZ);
  }
  m.core.shifterOperand = s.state.shifterOperand;
  m.core.shifterCarryOut = s.state.shifterCarryOut;
  return m.core.cycles + cc;
}

// "" or the first differences, in words.
struct Diff {
  const char* first = "Thumb";
  const char* second = "ARM form";
  std::string text;
  int count = 0;
  void cmp(const char* what, uint64_t a, uint64_t b) {
    if (a == b || count++ >= 4) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%s: %s %08llX, %s %08llX", text.empty() ? "" : "; ", what, first,
                  static_cast<unsigned long long>(a), second, static_cast<unsigned long long>(b));
    text += buf;
  }
};

std::string compare(const Machine& t, int32_t t_cycles, const Machine& a, int32_t a_cycles, const Start& s,
                    const ThumbAsArm& form) {
  static const char* const kRegs[15] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6", "r7",
                                        "r8", "r9", "r10", "r11", "r12", "r13", "r14"};
  Diff d;
  for (int i = 0; i < 15; ++i)
    d.cmp(kRegs[i], static_cast<uint32_t>(t.core.gprs[i]), static_cast<uint32_t>(a.core.gprs[i]));
  // Neither writes the PC: each leaves r15 as it read it.
  d.cmp("r15 (Thumb run)", static_cast<uint32_t>(t.core.gprs[15]), s.addr + 4);
  d.cmp("r15 (ARM run)", form.pc, static_cast<uint32_t>(a.core.gprs[15]));
  d.cmp("cpsr", t.core.cpsr, a.core.cpsr);
  d.cmp("spsr", t.core.spsr, a.core.spsr);
  d.cmp("mode", t.core.privilegeMode, a.core.privilegeMode);
  d.cmp("thumb", t.core.thumb, a.core.thumb);
  d.cmp("banked registers", 0,
        std::memcmp(t.core.bankedRegisters, a.core.bankedRegisters, sizeof t.core.bankedRegisters) != 0);
  d.cmp("banked SPSRs", 0, std::memcmp(t.core.bankedSPSRs, a.core.bankedSPSRs, sizeof t.core.bankedSPSRs) != 0);
  d.cmp("prefetch0", t.core.prefetch[0], a.core.prefetch[0]);
  d.cmp("prefetch1", t.core.prefetch[1], a.core.prefetch[1]);
  d.cmp("cycles", static_cast<uint32_t>(t_cycles), static_cast<uint32_t>(a_cycles));
  d.cmp("nextEvent", static_cast<uint32_t>(t.core.nextEvent), static_cast<uint32_t>(a.core.nextEvent));
  d.cmp("halted", static_cast<uint32_t>(t.core.halted), static_cast<uint32_t>(a.core.halted));
  // The shifter state is left alone by the ARM form's emitter: the Thumb
  // handler must leave it too.
  d.cmp("shifter operand (Thumb run)", static_cast<uint32_t>(t.core.shifterOperand),
        static_cast<uint32_t>(s.state.shifterOperand));
  d.cmp("shifter carry (Thumb run)", static_cast<uint32_t>(t.core.shifterCarryOut),
        static_cast<uint32_t>(s.state.shifterCarryOut));
  std::string out = d.text;
  if (out.empty() && t.host.log != a.host.log)
    out = "bus accesses differ:\n  Thumb:" + describe(t.host.log) + "\n  ARM:  " + describe(a.host.log);
  if (out.empty() && t.host.mem != a.host.mem) out = "memory differs";
  return out;
}

std::string state_text(const Start& s) {
  std::string out;
  char buf[32];
  for (int i = 0; i < 15; ++i) {
    std::snprintf(buf, sizeof buf, " r%d=%X", i, static_cast<uint32_t>(s.state.gprs[i]));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, " cpsr=%08X", s.state.cpsr);
  return out + buf;
}

int env_cases(const char* var, int fallback) {
  const char* v = std::getenv(var);
  return v ? std::atoi(v) : fallback;
}
// Enough for the special values, addresses in memory, shift amounts of 0,
// 32 and more and each multiplier time to come up for every opcode;
// EV40_THUMB_AS_ARM_CASES runs more.
const int kCases = env_cases("EV40_THUMB_AS_ARM_CASES", 12);

TEST(ThumbAsArm, EveryThumbOpcodeWithAnArmFormMatchesItsHandler) {
  Machine t, a;
  Rng rng(18);
  int mapped = 0, branches = 0, links = 0, refused = 0, failures = 0;
  for (uint32_t op = 0; op < 0x10000; ++op) {
    const uint32_t probe = 0x0C000000u | 0x100;
    const ThumbAsArm kind = jit::thumb_as_arm(op, probe);
    switch (kind.kind) {
      case ThumbAsArm::Kind::Arm:
        ++mapped;
        break;
      case ThumbAsArm::Kind::Branch:
        ++branches;
        continue;
      case ThumbAsArm::Kind::LinkHigh:
      case ThumbAsArm::Kind::LinkLow:
        ++links;
        continue;
      case ThumbAsArm::Kind::Refused:
        ++refused;
        continue;
    }
    for (int k = 0; k < kCases; ++k) {
      const Start s = random_start(rng, op);
      const ThumbAsArm form = jit::thumb_as_arm(op, s.addr);
      const int32_t tc = run_thumb(t, s, op);
      const int32_t ac = run_arm(a, s, form);
      const std::string diff = compare(t, tc, a, ac, s, form);
      if (!diff.empty()) {
        if (failures < 30)
          ADD_FAILURE() << "Thumb " << std::hex << op << " at " << s.addr << " as ARM " << form.arm << " (r15 reads "
                        << form.pc << "): " << diff << "\n  before:" << state_text(s);
        ++failures;
        break;  // one report per opcode
      }
    }
  }
  std::printf("Thumb opcodes: %d with an ARM form, %d branches, %d halves of BL, %d left to their handler\n", mapped,
              branches, links, refused);
  EXPECT_EQ(failures, 0) << "opcodes whose ARM form differs";
  // Every format the translator computes is covered: shifts, add/subtract,
  // immediates, ALU and high-register operations, the PC-relative load,
  // register and immediate offsets, SP-relative, load address, SP
  // adjustment, PUSH/POP, LDMIA/STMIA (all but the PC writes, BX and empty
  // lists, as counted by format); the branches are B and Bcond less the
  // undefined and SWI rows.
  EXPECT_EQ(mapped, 49870);
  EXPECT_EQ(branches, 14 * 256 + 2048);
  EXPECT_EQ(links, 4096);
  EXPECT_EQ(refused, 65536 - 49870 - 5632 - 4096);
}

// The branches' targets and the link values against the handler: a taken
// branch refills from the target (r15 two halfwords on, the pipeline from
// there, the refill's costs), one not taken only moves on.
TEST(ThumbAsArm, BranchesAndLinksMatchTheirHandlers) {
  Machine t;
  Rng rng(19);
  t.host.region_n = 5;  // the target's region costs other than the branch's
  t.host.region_s = 2;
  int failures = 0;
  for (uint32_t op = 0xD000; op < 0x10000; ++op) {
    for (int k = 0; k < 4; ++k) {
      const Start s = random_start(rng, op);
      const ThumbAsArm form = jit::thumb_as_arm(op, s.addr);
      if (form.kind == ThumbAsArm::Kind::Refused || form.kind == ThumbAsArm::Kind::Arm) break;
      const int32_t cycles = run_thumb(t, s, op);
      const ArmState& st = s.state;
      Diff d;
      d.first = "expected";
      d.second = "handler";
      auto refilled = [&](uint32_t target) {
        const uint32_t to = target & ~1u;
        uint16_t w0 = 0, w1 = 0;
        std::memcpy(&w0, &s.mem[to & kMemMask], 2);
        std::memcpy(&w1, &s.mem[(to + 2) & kMemMask], 2);
        d.cmp("r15", to + 2, static_cast<uint32_t>(t.core.gprs[15]));
        d.cmp("prefetch0", w0, t.core.prefetch[0]);
        d.cmp("prefetch1", w1, t.core.prefetch[1]);
        d.cmp("cycles", 1 + kS16 + 2 + 5 + 2, static_cast<uint32_t>(cycles));
        const std::vector<Access> log = {{'R', to, 0, 0}};
        d.cmp("region switches", 1, t.host.log == log);
      };
      auto moved_on = [&] {
        d.cmp("r15", s.addr + 4, static_cast<uint32_t>(t.core.gprs[15]));
        d.cmp("cycles", 1 + kS16, static_cast<uint32_t>(cycles));
        d.cmp("accesses", 0, t.host.log.size());
      };
      uint32_t lr = static_cast<uint32_t>(st.gprs[14]);
      switch (form.kind) {
        case ThumbAsArm::Kind::Branch: {
          const uint32_t f = st.cpsr >> 28;
          if (arm::condition_passes(form.cond, f & 8, f & 4, f & 2, f & 1))
            refilled(form.target);
          else
            moved_on();
          break;
        }
        case ThumbAsArm::Kind::LinkHigh:
          lr = form.target;
          moved_on();
          break;
        default:
          refilled(lr + form.offset);
          lr = form.target;
          break;
      }
      d.cmp("lr", lr, static_cast<uint32_t>(t.core.gprs[14]));
      d.cmp("cpsr", st.cpsr, t.core.cpsr);
      for (int i = 0; i < 14; ++i)
        d.cmp("r0-r13", static_cast<uint32_t>(st.gprs[i]), static_cast<uint32_t>(t.core.gprs[i]));
      if (!d.text.empty()) {
        if (failures++ < 20)
          ADD_FAILURE() << "Thumb " << std::hex << op << " at " << s.addr << ": " << d.text
                        << "\n  before:" << state_text(s);
        break;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The decoding itself on a few opcodes, against the architecture's
// encodings written out by hand.
TEST(ThumbAsArm, KnownEncodings) {
  struct Case {
    uint16_t thumb;
    uint32_t addr;
    ThumbAsArm::Kind kind;
    uint32_t arm;  // Arm: the form; Branch/LinkHigh/LinkLow: the target or link value
    uint32_t pc;   // Arm: what r15 reads; LinkLow: the offset
    const char* what;
  };
  using K = ThumbAsArm::Kind;
  const Case cases[] = {
      {0x0088, 0x1000, K::Arm, 0xE1B00101, 0x1004, "lsls r0, r1, #2 = movs r0, r1, lsl #2"},
      {0x1888, 0x1000, K::Arm, 0xE0910002, 0x1004, "adds r0, r1, r2"},
      {0x1E48, 0x1000, K::Arm, 0xE2510001, 0x1004, "subs r0, r1, #1"},
      {0x2A7F, 0x1000, K::Arm, 0xE352007F, 0x1004, "cmp r2, #127"},
      {0x4088, 0x1000, K::Arm, 0xE1B00110, 0x1004, "lsls r0, r1 = movs r0, r0, lsl r1"},
      {0x4248, 0x1000, K::Arm, 0xE2710000, 0x1004, "negs r0, r1 = rsbs r0, r1, #0"},
      {0x4348, 0x1000, K::Arm, 0xE0000091, 0x1004, "muls r0, r1 = mul r0, r1, r0"},
      {0x4478, 0x1002, K::Arm, 0xE080000F, 0x1006, "add r0, pc (unaligned)"},
      {0x46F0, 0x1000, K::Arm, 0xE1A0800E, 0x1004, "mov r8, lr"},
      {0x4687, 0x1000, K::Refused, 0, 0, "mov pc, r0"},
      {0x4770, 0x1000, K::Refused, 0, 0, "bx lr"},
      {0x4A01, 0x1002, K::Arm, 0xE59F2004, 0x1004, "ldr r2, [pc, #4] (aligned)"},
      {0x5C8B, 0x1000, K::Arm, 0xE7D13002, 0x1004, "ldrb r3, [r1, r2]"},
      {0x5E8B, 0x1000, K::Arm, 0xE19130F2, 0x1004, "ldrsh r3, [r1, r2]"},
      {0x8FCB, 0x1000, K::Arm, 0xE1D133BE, 0x1004, "ldrh r3, [r1, #62]"},
      {0x9BFF, 0x1000, K::Arm, 0xE59D33FC, 0x1004, "ldr r3, [sp, #1020]"},
      {0xA3FF, 0x1002, K::Arm, 0xE28F3FFF, 0x1004, "add r3, pc, #1020"},
      {0xB0FF, 0x1000, K::Arm, 0xE24DDF7F, 0x1004, "sub sp, #508"},
      {0xB510, 0x1000, K::Arm, 0xE92D4010, 0x1004, "push {r4, lr}"},
      {0xBC10, 0x1000, K::Arm, 0xE8BD0010, 0x1004, "pop {r4}"},
      {0xBD10, 0x1000, K::Refused, 0, 0, "pop {r4, pc}"},
      {0xC903, 0x1000, K::Arm, 0xE8B10003, 0x1004, "ldmia r1!, {r0, r1}"},
      {0xC900, 0x1000, K::Refused, 0, 0, "ldmia r1!, {} (empty)"},
      {0xD0FE, 0x1000, K::Branch, 0x1000, 0, "beq . (to itself)"},
      {0xDF00, 0x1000, K::Refused, 0, 0, "svc 0"},
      {0xE7FE, 0x1000, K::Branch, 0x1000, 0, "b ."},
      {0xF7FF, 0x1000, K::LinkHigh, 0x1004 - 0x1000, 0, "bl, first half, offset -4096"},
      {0xFFFE, 0x1002, K::LinkLow, 0x1005, 0xFFC, "bl, second half"},
  };
  for (const Case& c : cases) {
    const ThumbAsArm m = jit::thumb_as_arm(c.thumb, c.addr);
    EXPECT_EQ(static_cast<int>(m.kind), static_cast<int>(c.kind)) << c.what;
    if (m.kind == K::Arm) {
      EXPECT_EQ(m.arm, c.arm) << std::hex << c.what << ": " << m.arm;
      EXPECT_EQ(m.pc, c.pc) << c.what;
    } else if (m.kind != K::Refused) {
      EXPECT_EQ(m.target, c.arm) << std::hex << c.what << ": " << m.target;
      if (m.kind == K::LinkLow) {
        EXPECT_EQ(m.offset, c.pc) << c.what;
      }
    }
  }
}

// ---- Thumb code in translated blocks, against the interpreter ----

// A program in SDRAM: an ARM stub enters Thumb state; a loop of random
// Thumb instructions of every format the translator computes (and
// conditional branches over one instruction, B over a junk halfword, BL
// to a routine that returns with BX) runs 64 times, then an undefined
// halfword traps. Registers: r0-r4 random (the destinations), r5/r6 data
// pointers (copied from r8/r9 every pass), r7 a small offset, r10/r11
// random, r12 the pass count, SP in the data.
struct ThumbProgram {
  std::vector<uint16_t> code;  // from kSdramBase + 8
  uint32_t regs[5] = {}, r10 = 0, r11 = 0, lr = 0;
  uint32_t trap = 0;
};
constexpr uint32_t kCode = kSdramBase + 8;
constexpr uint32_t kData = kSdramBase + 0x100000;  // r8; r9 = r8 + 0x400; SP = r8 + 0x1800
constexpr uint32_t kDataLow = kData - 0x400, kDataHigh = kData + 0x2000;

ThumbProgram random_thumb_program(Rng& rng) {
  auto pick = [&](uint32_t n) { return rng() % n; };
  auto chance = [&](unsigned percent) { return pick(100) < percent; };
  static const uint32_t kSpecial[] = {0,          1,          2,          31,         32,         33,
                                      0xFF,       0x100,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF00,
                                      0x0000FFFF, 0xFFFF8000, 0x00FFFFFF, 0x01000000, 0xFFFFFFE0, 0x12345678};
  ThumbProgram p;
  auto value = [&] { return chance(50) ? kSpecial[pick(std::size(kSpecial))] : rng(); };
  for (uint32_t& r : p.regs) r = value();
  p.r10 = value();
  p.r11 = value();
  p.lr = value();
  std::vector<uint16_t>& c = p.code;
  auto emit = [&](uint32_t h) { c.push_back(static_cast<uint16_t>(h)); };
  auto dst = [&] { return pick(5); };       // r0-r4
  auto src = [&] { return pick(8); };       // any low register
  auto base = [&] { return 5 + pick(2); };  // r5, r6
  auto list = [&](unsigned regs) {          // a non-empty list of the low `regs` registers
    uint32_t m = 0;
    while (!m) m = pick(1u << regs);
    return m;
  };
  const auto loop = static_cast<uint32_t>(c.size());
  emit(0x4645);               // mov r5, r8
  emit(0x464E);               // mov r6, r9
  emit(0x2700 | pick(0x40));  // movs r7, #offset
  std::vector<size_t> calls;  // BL pairs to patch with the routine's address
  // One instruction of the formats that neither branch nor move SP.
  auto simple = [&] {
    const unsigned what = pick(100);
    if (what < 10) return 0x0000u | (pick(3) << 11) | (pick(32) << 6) | (src() << 3) | dst();  // shifts
    if (what < 18) return 0x1800u | (pick(4) << 9) | (src() << 6) | (src() << 3) | dst();      // add/sub
    if (what < 26) {                                                                           // imm8
      const uint32_t o = pick(4);
      return 0x2000u | (o << 11) | ((o == 1 ? src() : dst()) << 8) | pick(256);
    }
    if (what < 44) return 0x4000u | (pick(16) << 6) | (src() << 3) | dst();  // ALU
    if (what < 52) {                                                         // high registers
      const uint32_t o = pick(3);
      const uint32_t rd = o == 1 ? pick(16) : chance(50) ? dst() : 10 + pick(2), rm = pick(16);
      return 0x4400u | (o << 8) | ((rd & 8) << 4) | (rm << 3) | (rd & 7);
    }
    if (what < 56) return 0x4800u | (dst() << 8) | pick(256);  // PC-relative load
    if (what < 68) {                                           // register offset
      const uint32_t kind = pick(8);
      return 0x5000u | (kind << 9) | (7u << 6) | (base() << 3) | (kind < 3 ? src() : dst());
    }
    if (what < 82) {  // immediate offset: word, byte, halfword
      const uint32_t form = pick(3), l = pick(2);
      const uint32_t top = form == 0 ? 0x6000u : form == 1 ? 0x7000u : 0x8000u;
      return top | (l << 11) | (pick(32) << 6) | (base() << 3) | (l ? dst() : src());
    }
    if (what < 90) {  // SP-relative
      const uint32_t l = pick(2);
      return 0x9000u | (l << 11) | ((l ? dst() : src()) << 8) | pick(256);
    }
    if (what < 95) return 0xA000u | (pick(2) << 11) | (dst() << 8) | pick(256);  // load address
    const uint32_t l = pick(2);                                                  // LDMIA/STMIA
    return 0xC000u | (l << 11) | (base() << 8) | (l ? list(5) : list(8));
  };
  const unsigned body = 12 + pick(20);
  for (unsigned k = 0; k < body; ++k) {
    const unsigned what = pick(100);
    if (what < 70) {
      emit(simple());
    } else if (what < 78) {  // b<cond> over the next instruction
      emit(0xD000u | (pick(14) << 8));
      emit(simple());
    } else if (what < 84) {  // push, something, pop as many
      const unsigned n = 1 + pick(4);
      uint32_t push = 0, pop = 0;
      while (static_cast<unsigned>(__builtin_popcount(push)) < n) push |= 1u << pick(9);
      while (static_cast<unsigned>(__builtin_popcount(pop)) < n) pop |= 1u << pick(5);
      emit(0xB400u | push);  // bit 8: LR
      if (chance(50)) emit(simple());
      emit(0xBC00u | pop);
    } else if (what < 88) {  // SP down and up again
      const uint32_t k7 = pick(128);
      emit(0xB080u | k7);
      if (chance(50)) emit(simple());
      emit(0xB000u | k7);
    } else if (what < 92) {  // b over a junk halfword
      emit(0xE000u);
      emit(0xDE00u | pick(256));
    } else {  // bl routine
      calls.push_back(c.size());
      emit(0xF000u);
      emit(0xF800u);
    }
  }
  emit(0x4667);  // mov r7, r12
  emit(0x3F01);  // subs r7, #1
  emit(0x46BC);  // mov r12, r7
  const auto at = static_cast<uint32_t>(c.size());
  emit(0xD100u | (((loop - at - 2) & 0xFF)));  // bne loop
  p.trap = kCode + 2 * static_cast<uint32_t>(c.size());
  emit(0xDE00u);  // the trap
  const uint32_t routine = kCode + 2 * static_cast<uint32_t>(c.size());
  emit(0x4770);  // bx lr
  for (size_t i : calls) {
    const uint32_t offset = routine - (kCode + 2 * static_cast<uint32_t>(i) + 4);
    c[i] = static_cast<uint16_t>(0xF000u | ((offset >> 12) & 0x7FF));
    c[i + 1] = static_cast<uint16_t>(0xF800u | ((offset >> 1) & 0x7FF));
  }
  return p;
}

struct ThumbOutcome {
  uint64_t cycles = 0;
  std::vector<uint32_t> regs, data;
  std::string divergence;
  unsigned long long translated = 0;
};

// A board with `p` loaded, its data filled from `seed`, the core at its
// start (an ARM stub that enters the Thumb code).
struct ThumbRig {
  Scheduler sched;
  Bus bus{sched};
  Cpu cpu;
  ThumbRig(CpuKind kind, const ThumbProgram& p, uint32_t seed);
};

ThumbRig::ThumbRig(CpuKind kind, const ThumbProgram& p, uint32_t seed) : cpu(bus, sched, kind) {
  bus.set_logger(nullptr);
  // A 16-bit bus with distinct first and sequential costs.
  for (unsigned b = 0; b < 8; ++b) bus.set_bank_timing(b, BankTiming{2, 3, 1});
  bus.poke(kSdramBase, 0xE28F7001u, 4);      // add r7, pc, #1
  bus.poke(kSdramBase + 4, 0xE12FFF17u, 4);  // bx r7
  for (size_t i = 0; i < p.code.size(); ++i) bus.poke(kCode + 2 * static_cast<uint32_t>(i), p.code[i], 2);
  Rng fill(seed);
  for (uint32_t a = kDataLow; a < kDataHigh; a += 4) bus.poke(a, fill(), 4);
  cpu.reset();
  for (unsigned n = 0; n < 5; ++n) cpu.set_reg(n, p.regs[n]);
  cpu.set_reg(8, kData);
  cpu.set_reg(9, kData + 0x400);
  cpu.set_reg(10, p.r10);
  cpu.set_reg(11, p.r11);
  cpu.set_reg(12, 64);
  cpu.set_reg(13, kData + 0x1800);
  cpu.set_reg(14, p.lr);
  cpu.set_trap(p.trap);
  cpu.set_pc(kSdramBase);
}

ThumbOutcome run_thumb_program(CpuKind kind, const ThumbProgram& p, uint32_t seed) {
  ThumbRig rig(kind, p, seed);
  Bus& bus = rig.bus;
  Cpu& cpu = rig.cpu;
  ThumbOutcome o;
  EXPECT_EQ(cpu.run_until(kPsPerMs * 20), StopReason::Trap);
  o.cycles = cpu.cycles();
  for (unsigned n = 0; n < 17; ++n) o.regs.push_back(n == 16 ? cpu.cpsr() : cpu.reg(n));
  for (uint32_t a = kDataLow; a < kDataHigh; a += 4) {
    uint32_t v = 0;
    EXPECT_TRUE(bus.peek(a, 4, v));
    o.data.push_back(v);
  }
  o.divergence = cpu.divergence();
  unsigned long long all = 0;
  if (std::sscanf(cpu.stats().c_str(), "jit: %llu instructions counted, of which %llu", &all, &o.translated) != 2)
    o.translated = 0;
  return o;
}

// Random Thumb blocks: the translated run ends in the interpreter's
// registers, flags, memory and cycles, and the checking mode finds no
// difference in any block.
TEST(ThumbAsArm, RandomThumbBlocksRunAsInTheInterpreter) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  Rng rng(20261222);
  unsigned long long translated = 0;
  for (int k = 0; k < 100; ++k) {
    const uint32_t seed = rng();
    Rng prog_rng(seed);
    const ThumbProgram p = random_thumb_program(prog_rng);
    SCOPED_TRACE("program seed " + std::to_string(seed));
    const ThumbOutcome ref = run_thumb_program(CpuKind::Interp, p, seed);
    for (CpuKind kind : {CpuKind::JitCheck, CpuKind::Jit}) {
      SCOPED_TRACE(cpu_kind_name(kind));
      const ThumbOutcome o = run_thumb_program(kind, p, seed);
      ASSERT_EQ(o.divergence, "");
      ASSERT_EQ(o.cycles, ref.cycles);
      for (unsigned n = 0; n < 17; ++n) ASSERT_EQ(o.regs[n], ref.regs[n]) << (n == 16 ? "cpsr" : "register ") << n;
      for (size_t i = 0; i < o.data.size(); ++i)
        ASSERT_EQ(o.data[i], ref.data[i]) << "word at 0x" << std::hex << kDataLow + 4 * i;
      if (kind == CpuKind::Jit) translated += o.translated;
    }
  }
  std::printf("Thumb instructions run in translated blocks: %llu\n", translated);
  EXPECT_GT(translated, 100ull * 40 * 12);  // most passes ran translated
}

// Random Thumb blocks stopped at irregular times and after irregular
// instruction counts (the next event, the count's limit): every stop is
// the interpreter's (cycles, registers, flags, count), the checking mode
// finds no difference, and blocks near a stop leave for the ones that
// check every instruction.
TEST(ThumbAsArm, RandomThumbBlocksNearAStopEndWhereTheInterpretersDo) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  for (const bool by_count : {false, true}) {
    SCOPED_TRACE(by_count ? "stops by count" : "stops by time");
    Rng rng(by_count ? 5 : 3);
    unsigned long long declined = 0;
    for (int prog = 0; prog < 6 && !HasFailure(); ++prog) {
      const uint32_t seed = rng();
      Rng prog_rng(seed);
      const ThumbProgram p = random_thumb_program(prog_rng);
      SCOPED_TRACE("program seed " + std::to_string(seed));
      ThumbRig ref(CpuKind::Interp, p, seed), jit(CpuKind::Jit, p, seed), chk(CpuKind::JitCheck, p, seed);
      Picos t = 0;
      uint64_t n = 0;
      int k = 0;
      for (; k < 4000 && !HasFailure(); ++k) {
        std::vector<StopReason> why;
        for (ThumbRig* r : {&ref, &jit, &chk}) {
          if (by_count)
            why.push_back(r->cpu.run_to(n + 1 + static_cast<uint64_t>(k * 7919) % 29, kPsPerMs * 20));
          else
            why.push_back(r->cpu.run_until(t + seconds(1e-9) * (19 + (k * 7919) % 307)));
        }
        n += 1 + static_cast<uint64_t>(k * 7919) % 29;
        t += seconds(1e-9) * (19 + (k * 7919) % 307);
        for (ThumbRig* r : {&jit, &chk}) {
          EXPECT_EQ(why[r == &jit ? 1 : 2], why[0]) << "stop " << k;
          EXPECT_EQ(r->cpu.divergence(), "");
          EXPECT_EQ(r->cpu.cycles(), ref.cpu.cycles()) << "stop " << k;
          EXPECT_EQ(r->cpu.instructions(), ref.cpu.instructions()) << "stop " << k;
          for (unsigned reg = 0; reg < 18; ++reg)
            EXPECT_EQ(r->cpu.reg(reg), ref.cpu.reg(reg)) << "stop " << k << ", register " << reg;
        }
        if (why[0] == StopReason::Trap) break;
      }
      EXPECT_LT(k, 4000) << "the program did not end";
      unsigned long long runs = 0;
      const std::string stats = jit.cpu.stats();
      const size_t at = stats.find(" flushes; ");
      ASSERT_NE(at, std::string::npos) << stats;
      ASSERT_EQ(std::sscanf(stats.c_str() + at, " flushes; %llu block runs left near", &runs), 1) << stats;
      declined += runs;
    }
    EXPECT_GT(declined, 50u);
  }
}

// Where no single ARM instruction matches: Thumb NEG leaves the overflow
// flag clear (0 - 0x80000000 overflows), MUL sets N and Z from the product
// and keeps C. Counted in r2 (by additions that leave the flags) over the
// 64 passes, by hand: NEG's V clear adds nothing (set, 4), MUL's Z set adds
// 2, its C kept adds 4.
TEST(ThumbAsArm, FlagFixUpsHoldInTranslatedBlocks) {
  if (!cpu_kind_available(CpuKind::Jit)) GTEST_SKIP() << "no translator in this build";
  ThumbProgram p;
  p.r10 = 2;
  p.r11 = 4;
  p.code = {0x4645, 0x464E, 0x2700,  // the pass's set-up as in the random programs
            0x2001, 0x07C0,          // movs r0, #1; lsls r0, r0, #31
            0x4241, 0xD700, 0x445A,  // negs r1, r0; bvc over; add r2, r11
            0x2000, 0x2800, 0x2305,  // movs r0, #0; cmp r0, #0 (C set); movs r3, #5 (Z clear)
            0x4343, 0xD100, 0x4452,  // muls r3, r0 (zero); bne over; add r2, r10
            0xD300, 0x445A,          // bcc over; add r2, r11
            0x4667, 0x3F01, 0x46BC, 0xD1EB, 0xDE00};
  p.trap = kCode + 2 * 20;
  for (CpuKind kind : {CpuKind::Interp, CpuKind::JitCheck, CpuKind::Jit}) {
    if (kind != CpuKind::Interp && !cpu_kind_available(kind)) continue;
    SCOPED_TRACE(cpu_kind_name(kind));
    const ThumbOutcome o = run_thumb_program(kind, p, 1);
    EXPECT_EQ(o.divergence, "");
    EXPECT_EQ(o.regs[2], 64u * 6);
    if (kind == CpuKind::Jit) {
      EXPECT_GT(o.translated, 20u * 16);  // the passes after the first 32, translated
    }
  }
}

}  // namespace
}  // namespace ev40
