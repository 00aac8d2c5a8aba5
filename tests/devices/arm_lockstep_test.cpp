// Our interpreter against mGBA's core, instruction by instruction: random
// register files, modes and opcodes of every class (ARM and Thumb), one
// instruction on each core from the same state over the same memory, then
// registers, banks, flags, pipeline, cycles and every bus access compared.
// mGBA is the oracle here: its timing is what the emulator has always
// charged.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/arm_interp.h"

extern "C" {
#include <mgba/internal/arm/arm.h>
}

namespace ev40 {
namespace {

// A power of two, so masking with kMemMask wraps any address into the array: 0x1234 lands at
// 0x234.
constexpr uint32_t kMemBytes = 4096;
constexpr uint32_t kMemMask = kMemBytes - 1;

// One entry of a core's bus log. The defaulted comparison takes in every field, so two logs are
// equal when the same calls came in the same order with the same address, value and width. Both
// process-events callbacks add a further kind, 'E'.
struct Access {
  char kind;  // 'L' load, 'S' store, 'R' region, 'W' SWI, 'U' undefined, 'C' CPSR written
  uint32_t addr, value;
  unsigned width;
  bool operator==(const Access&) const = default;
};

std::string describe(const Access& a) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%c %08X %08X w%u", a.kind, a.addr, a.value, a.width);
  return buf;
}

// A made-up wait-state rule that depends on address bits 6 and 7 and on the width, so charging the
// wrong address or size tends to show in the cycle count. A word at 0xC4 costs 1 + 3 + 2 = 6, a
// byte there 4.
int access_cost(uint32_t addr, unsigned width) {
  return 1 + static_cast<int>((addr >> 6) & 3) + (width == 4 ? 2 : 0);
}

// Four different fetch costs, so that mixing up sequential with non-sequential, or ARM with Thumb,
// changes the cycle total.
constexpr uint32_t kN32 = 5, kS32 = 2, kN16 = 3, kS16 = 1;

// The memory both cores see: 4 KB, mirrored over the whole address space.
struct FlatMemory {
  // The four extra bytes take the end of an access that starts near the top: a word at masked
  // address 0xFFF reaches up to 0x1002. Such an access does not wrap round to the start.
  alignas(4) std::array<uint8_t, kMemBytes + 4> bytes{};
  std::vector<Access> log;
  uint32_t load(uint32_t addr, unsigned width) {
    uint32_t v = 0;
    std::memcpy(&v, &bytes[addr & kMemMask], width);
    log.push_back({'L', addr, v, width});
    return v;
  }
  // Memory takes the low width bytes, but the log keeps v whole. The oracle's callbacks narrow the
  // value first, so the interpreter must too: a byte store of 0x12345678 has to arrive here as
  // 0x78.
  void store(uint32_t addr, uint32_t v, unsigned width) {
    std::memcpy(&bytes[addr & kMemMask], &v, width);
    log.push_back({'S', addr, v, width});
  }
};

// ---- our core ----
struct TestHost;
using Interp = ArmInterp<TestHost>;
// The callbacks ArmInterp makes into its surroundings. Addresses are logged just as the
// interpreter passes them and loads come back unrotated, whereas the oracle's callbacks align and
// rotate on mGBA's behalf. The interpreter therefore has to do both itself to match. core must be
// set before anything runs.
struct TestHost {
  Interp* core = nullptr;
  FlatMemory mem;
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    *cycles += access_cost(addr, width);
    return mem.load(addr, width);
  }
  void store(uint32_t addr, uint32_t v, unsigned width, int* cycles) {
    *cycles += access_cost(addr, width);
    mem.store(addr, v, width);
  }
  // The region is the same 4 KB whatever the address, so a jump anywhere can be fetched. The costs
  // and mask must stay equal to those in o_region, or cycles and activeMask would differ for no
  // fault of the interpreter.
  void set_active_region(uint32_t addr) {
    mem.log.push_back({'R', addr, 0, 0});
    core->memory.activeRegion = reinterpret_cast<const uint32_t*>(mem.bytes.data());
    core->memory.activeMask = kMemMask & ~3u;
    core->memory.activeNonseqCycles32 = kN32;
    core->memory.activeSeqCycles32 = kS32;
    core->memory.activeNonseqCycles16 = kN16;
    core->memory.activeSeqCycles16 = kS16;
  }
  void process_events() { mem.log.push_back({'E', 0, 0, 0}); }
  void swi() {
    // Logged before the exception is raised, so whatever the entry itself logs comes after the
    // marker, as in o_swi.
    mem.log.push_back({'W', 0, 0, 0});
    core->raise_swi();
  }
  void undefined(uint32_t opcode) {
    mem.log.push_back({'U', opcode, 0, 0});
    core->raise_undefined();
  }
  void cpsr_written() { mem.log.push_back({'C', 0, 0, 0}); }
};

// ---- mGBA ----
struct Oracle {
  // Must stay the first member: mGBA's master pointer holds this component's address, and
  // oracle_of casts it back to the whole Oracle.
  mCPUComponent component;
  ARMCore core;
  FlatMemory mem;
};
Oracle* oracle_of(ARMCore* c) {
  return reinterpret_cast<Oracle*>(c->master);
}
// Zero is handled apart because a shift by 32 is undefined in C++.
uint32_t ror32(uint32_t v, unsigned r) {
  return r ? (v >> r) | (v << (32 - r)) : v;
}
uint32_t o_load32(ARMCore* c, uint32_t a, int* cyc) {
  *cyc += access_cost(a & ~3u, 4);
  // An unaligned word load reads the aligned word and rotates the addressed byte to the bottom:
  // 0x44332211 read at offset 1 gives 0x11443322.
  return ror32(oracle_of(c)->mem.load(a & ~3u, 4), (a & 3) * 8);
}
uint32_t o_load16(ARMCore* c, uint32_t a, int* cyc) {
  *cyc += access_cost(a & ~1u, 2);
  // The rotation spans all 32 bits, so the halfword 0x2211 read at an odd address gives
  // 0x11000022.
  return ror32(oracle_of(c)->mem.load(a & ~1u, 2), (a & 1) * 8);
}
uint32_t o_load8(ARMCore* c, uint32_t a, int* cyc) {
  *cyc += access_cost(a, 1);
  return oracle_of(c)->mem.load(a, 1);
}
void o_store32(ARMCore* c, uint32_t a, int32_t v, int* cyc) {
  *cyc += access_cost(a & ~3u, 4);
  oracle_of(c)->mem.store(a & ~3u, static_cast<uint32_t>(v), 4);
}
void o_store16(ARMCore* c, uint32_t a, int16_t v, int* cyc) {
  *cyc += access_cost(a & ~1u, 2);
  oracle_of(c)->mem.store(a & ~1u, static_cast<uint16_t>(v), 2);
}
void o_store8(ARMCore* c, uint32_t a, int8_t v, int* cyc) {
  *cyc += access_cost(a, 1);
  oracle_of(c)->mem.store(a, static_cast<uint8_t>(v), 1);
}
// The block transfers as the emulator's glue has always done them.
uint32_t o_start(uint32_t base, int mask, LSMDirection dir, int& count) {
  count = __builtin_popcount(static_cast<unsigned>(mask) & 0xFFFFu);
  uint32_t addr = base;
  if (dir & LSM_D) addr -= static_cast<uint32_t>(count) * 4;
  // With three registers and base 0x100 the lowest address is 0x100 for increment after, 0x104 for
  // increment before, 0xF8 for decrement after and 0xF4 for decrement before. The callers then
  // always walk upwards.
  if (((dir & LSM_B) != 0) != ((dir & LSM_D) != 0)) addr += 4;
  return addr;
}
// Loads the listed registers in ascending order and returns the base to write back. Only the
// transfer addresses are aligned; the returned base keeps its low bits: base 0x102 with two
// registers, incrementing, reads 0x100 and 0x104 and returns 0x10A. An empty list touches nothing
// and returns the base unchanged.
uint32_t o_ldm(ARMCore* c, uint32_t base, int mask, LSMDirection dir, int* cyc) {
  int count;
  uint32_t addr = o_start(base, mask, dir, count) & ~3u;
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      *cyc += access_cost(addr, 4);
      c->gprs[i] = static_cast<int32_t>(oracle_of(c)->mem.load(addr, 4));
      addr += 4;
    }
  }
  return (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
}
uint32_t o_stm(ARMCore* c, uint32_t base, int mask, LSMDirection dir, int* cyc) {
  int count;
  uint32_t addr = o_start(base, mask, dir, count) & ~3u;
  // Needed before the loop, since the base register may itself be in the list and be stored with
  // its new value.
  uint32_t wb = (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
  // Written-back base in the list but not lowest: read the instruction.
  int nb = -1;
  FlatMemory& m = oracle_of(c)->mem;
  uint32_t value = 0;
  // The callback is not given the opcode, so it is read back from memory behind the pipeline: PC
  // is 8 ahead of the instruction in ARM state and 4 in Thumb. The tests pick out a store-multiple
  // with write-back; for anything else nb stays -1.
  if (c->executionMode == MODE_ARM) {
    std::memcpy(&value, &m.bytes[(static_cast<uint32_t>(c->gprs[ARM_PC]) - 8) & kMemMask], 4);
    if ((value & 0x0E100000u) == 0x08000000u && (value & (1u << 21))) nb = static_cast<int>((value >> 16) & 0xF);
  } else {
    std::memcpy(&value, &m.bytes[(static_cast<uint32_t>(c->gprs[ARM_PC]) - 4) & kMemMask], 2);
    value &= 0xFFFF;
    if ((value & 0xF800u) == 0xC000u) nb = static_cast<int>((value >> 8) & 7);
  }
  // A base that is absent or lowest in the list is stored with its old value. With r1 = 0x100,
  // storing {r0, r1} upwards with write-back puts 0x108 in memory for r1, while {r1, r2} puts
  // 0x100.
  if (nb >= 0 && (!(mask & (1 << nb)) || !(mask & ((1 << nb) - 1)))) nb = -1;
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      uint32_t v = i == nb ? wb : static_cast<uint32_t>(c->gprs[i]);
      // A stored PC is one instruction further on than a PC read as an operand: instruction
      // address plus 12 in ARM state, plus 6 in Thumb.
      if (i == ARM_PC) v += c->executionMode == MODE_ARM ? 4 : 2;
      *cyc += access_cost(addr, 4);
      m.store(addr, v, 4);
      addr += 4;
    }
  }
  return wb;
}
// Hands the wait back unchanged, so no cycles are credited for prefetching during a data access.
int32_t o_stall(ARMCore*, int32_t w) {
  return w;
}
void o_region(ARMCore* c, uint32_t addr) {
  Oracle* o = oracle_of(c);
  o->mem.log.push_back({'R', addr, 0, 0});
  c->memory.activeRegion = reinterpret_cast<const uint32_t*>(o->mem.bytes.data());
  c->memory.activeMask = kMemMask & ~3u;
  c->memory.activeNonseqCycles32 = kN32;
  c->memory.activeSeqCycles32 = kS32;
  c->memory.activeNonseqCycles16 = kN16;
  c->memory.activeSeqCycles16 = kS16;
}
void o_events(ARMCore* c) {
  oracle_of(c)->mem.log.push_back({'E', 0, 0, 0});
}
void o_cpsr(ARMCore* c) {
  oracle_of(c)->mem.log.push_back({'C', 0, 0, 0});
}
void o_swi(ARMCore* c, int) {
  oracle_of(c)->mem.log.push_back({'W', 0, 0, 0});
  ARMRaiseSWI(c);
}
void o_ill(ARMCore* c, uint32_t op) {
  oracle_of(c)->mem.log.push_back({'U', op, 0, 0});
  ARMRaiseUndefined(c);
}
// The immediate is dropped and one fixed opcode is logged for ARM and Thumb breakpoints alike, so
// the interpreter has to report this same value to undefined().
void o_bkpt(ARMCore* c, int) {
  o_ill(c, 0xE1200070u);
}
void o_reset(ARMCore*) {}
// ARMInit calls this through the component to fill in mGBA's callback tables.
void o_init(void* cpu, mCPUComponent*) {
  auto* c = static_cast<ARMCore*>(cpu);
  c->memory.load32 = o_load32;
  c->memory.load16 = o_load16;
  c->memory.load8 = o_load8;
  c->memory.store32 = o_store32;
  c->memory.store16 = o_store16;
  c->memory.store8 = o_store8;
  c->memory.loadMultiple = o_ldm;
  c->memory.storeMultiple = o_stm;
  c->memory.stall = o_stall;
  c->memory.setActiveRegion = o_region;
  c->irqh.reset = o_reset;
  c->irqh.processEvents = o_events;
  c->irqh.swi16 = o_swi;
  c->irqh.swi32 = o_swi;
  c->irqh.hitIllegal = o_ill;
  c->irqh.bkpt16 = o_bkpt;
  c->irqh.bkpt32 = o_bkpt;
  c->irqh.readCPSR = o_cpsr;
  c->irqh.hitStub = o_ill;
}
void o_deinit(mCPUComponent*) {}

// Both cores with their separate memories, reused from case to case because run_case sets the
// state afresh. The members point at one another, so a Pair must not be copied.
struct Pair {
  Oracle oracle{};
  TestHost host;
  Interp interp;
  Pair() {
    // Has to come before ARMSetComponents, whose master pointer it would otherwise wipe out.
    std::memset(&oracle.core, 0, sizeof oracle.core);
    oracle.component = {0, o_init, o_deinit};
    ARMSetComponents(&oracle.core, &oracle.component, 0, nullptr);
    ARMInit(&oracle.core);
    host.core = &interp;
    interp.host = &host;
  }
  ~Pair() { ARMDeinit(&oracle.core); }
};

// User, FIQ, IRQ, Supervisor, Abort, Undefined and System. The modulo 7 in run_case relies on
// there being seven.
const uint32_t kModes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};

// Draws equally from four sources: corner values (shift amounts around 32, sign and carry limits),
// small addresses, single bytes and full random words. Plain random words would hardly ever hit a
// shift by exactly 32.
uint32_t interesting(std::mt19937& rng) {
  static const uint32_t special[] = {0,          1,          2,          31,         32,         33,
                                     0xFF,       0x100,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                     0xFFFFFF80, 0x0000FFFF, 0x00FFFFFF, 0xFF000000};
  switch (rng() % 4) {
    case 0:
      return special[rng() % std::size(special)];
    case 1:
      return rng() & 0xFFF;  // an address in the memory
    case 2:
      return rng() & 0xFF;
    default:
      return rng();
  }
}

enum class Action { Step, Irq, Swi, Undefined };

// One state, one opcode, both cores: one instruction (or an exception
// entry from that state). Returns "" or the first difference.
std::string run_case(Pair& p, std::mt19937& rng, bool thumb, uint32_t opcode, Action action = Action::Step) {
  // Memory: a random pattern, the opcode at a random aligned PC.
  for (uint32_t i = 0; i < kMemBytes; i += 4) {
    uint32_t w = rng();
    std::memcpy(&p.host.mem.bytes[i], &w, 4);
  }
  const uint32_t width = thumb ? 2 : 4;
  // Gives 0x200 to 0xDFF before alignment, which leaves room for the following instruction inside
  // the array.
  uint32_t pc = (0x200 + (rng() % 0xC00)) & ~(width - 1);
  std::memcpy(&p.host.mem.bytes[pc], &opcode, width);
  // Copies the whole array, the bytes past the mask included, so nothing stored by an earlier case
  // can make the two memories differ.
  p.oracle.mem.bytes = p.host.mem.bytes;
  p.host.mem.log.clear();
  p.oracle.mem.log.clear();

  const uint32_t mode = kModes[rng() % std::size(kModes)];
  // Random condition flags and interrupt masks; the T bit follows the state under test.
  uint32_t cpsr = (rng() & 0xF00000C0u) | mode | (thumb ? 0x20u : 0u);
  ArmState& s = p.interp;
  for (int i = 0; i < 15; ++i) s.gprs[i] = static_cast<int32_t>(interesting(rng));
  for (auto& bank : s.bankedRegisters)
    for (auto& r : bank) r = static_cast<int32_t>(interesting(rng));
  // The OR can produce mode numbers outside kModes, such as 0x14 from random bits 0x04 and mode
  // 0x10, and the T bit is random. An exception return may load these, and the cores must agree on
  // them as well.
  for (auto& r : s.bankedSPSRs) r = static_cast<int32_t>((rng() & 0xF00000FFu) | kModes[rng() % 7]);
  s.cpsr = cpsr;
  s.spsr = (rng() & 0xF00000FFu) | kModes[rng() % 7];
  // Mode and Thumb state are held both in cpsr and in fields of their own, so they have to be set
  // together.
  s.privilegeMode = mode;
  s.thumb = thumb;
  s.shifterOperand = static_cast<int32_t>(rng());
  s.shifterCarryOut = static_cast<int32_t>(rng() & 1);
  s.cycles = 0;
  // With the clock at 0 and the next event this far off, one instruction cannot run into event
  // processing.
  s.nextEvent = 0x7FFFFFFF;
  s.halted = 0;
  s.memory.activeRegion = reinterpret_cast<const uint32_t*>(p.host.mem.bytes.data());
  // Thumb keeps bit 1 in the mask, so that a fetch from 0x202 does not fall back to 0x200.
  s.memory.activeMask = (kMemMask & ~3u) | (thumb ? 2u : 0u);
  s.memory.activeNonseqCycles32 = kN32;
  s.memory.activeSeqCycles32 = kS32;
  s.memory.activeNonseqCycles16 = kN16;
  s.memory.activeSeqCycles16 = kS16;
  // The pipeline already holds the opcode and its successor, so PC stands one instruction ahead.
  // The step moves it on once more, to the distance o_stm counts back from.
  s.gprs[15] = static_cast<int32_t>(pc + width);
  uint32_t next = 0;
  std::memcpy(&next, &p.host.mem.bytes[pc + width], width);
  s.prefetch[0] = opcode;
  s.prefetch[1] = next;

  // The oracle is loaded from the interpreter's state rather than from new random draws, which
  // would give it different values.
  ARMCore& o = p.oracle.core;
  std::memcpy(o.gprs, s.gprs, sizeof o.gprs);
  o.cpsr.packed = static_cast<int32_t>(s.cpsr);
  o.spsr.packed = static_cast<int32_t>(s.spsr);
  std::memcpy(o.bankedRegisters, s.bankedRegisters, sizeof o.bankedRegisters);
  std::memcpy(o.bankedSPSRs, s.bankedSPSRs, sizeof o.bankedSPSRs);
  o.privilegeMode = static_cast<PrivilegeMode>(mode);
  o.executionMode = thumb ? MODE_THUMB : MODE_ARM;
  o.shifterOperand = s.shifterOperand;
  o.shifterCarryOut = s.shifterCarryOut;
  o.cycles = 0;
  o.nextEvent = 0x7FFFFFFF;
  o.halted = 0;
  o.memory.activeRegion = reinterpret_cast<const uint32_t*>(p.oracle.mem.bytes.data());
  o.memory.activeMask = s.memory.activeMask;
  o.memory.activeNonseqCycles32 = kN32;
  o.memory.activeSeqCycles32 = kS32;
  o.memory.activeNonseqCycles16 = kN16;
  o.memory.activeSeqCycles16 = kS16;
  o.prefetch[0] = s.prefetch[0];
  o.prefetch[1] = s.prefetch[1];

  char regs[400];
  int at = 0;
  // Taken before the run, because a failure report needs the inputs and the run overwrites them.
  for (int i = 0; i < 16; ++i) at += std::snprintf(regs + at, sizeof regs - at, " r%d=%X", i, s.gprs[i]);
  switch (action) {
    case Action::Step:
      ARMRun(&o);
      p.interp.run();
      break;
    case Action::Irq:
      ARMRaiseIRQ(&o);
      p.interp.raise_irq();
      break;
    case Action::Swi:
      ARMRaiseSWI(&o);
      p.interp.raise_swi();
      break;
    case Action::Undefined:
      ARMRaiseUndefined(&o);
      p.interp.raise_undefined();
      break;
  }

  char buf[160], name[32];
  std::string diff;
  int diffs = 0;
  auto cmp = [&](const char* what, int64_t mine, int64_t theirs) {
    // Equal values return before the counter moves, so the limit of four applies to real
    // differences and keeps a badly diverged case readable.
    if (mine == theirs || diffs++ >= 4) return;
    std::snprintf(buf, sizeof buf, "%s%s: ours %08llX, mGBA %08llX", diff.empty() ? "" : "; ", what,
                  static_cast<unsigned long long>(mine), static_cast<unsigned long long>(theirs));
    diff += buf;
  };
  for (int i = 0; i < 16; ++i) {
    std::snprintf(name, sizeof name, "r%d", i);
    cmp(name, static_cast<uint32_t>(s.gprs[i]), static_cast<uint32_t>(o.gprs[i]));
  }
  cmp("cpsr", s.cpsr, static_cast<uint32_t>(o.cpsr.packed));
  cmp("spsr", s.spsr, static_cast<uint32_t>(o.spsr.packed));
  cmp("cycles", s.cycles, o.cycles);
  cmp("nextEvent", s.nextEvent, o.nextEvent);
  cmp("thumb", s.thumb, o.executionMode == MODE_THUMB);
  cmp("mode", s.privilegeMode, o.privilegeMode);
  cmp("prefetch0", s.prefetch[0], o.prefetch[0]);
  cmp("prefetch1", s.prefetch[1], o.prefetch[1]);
  cmp("activeMask", s.memory.activeMask, o.memory.activeMask);
  cmp("halted", s.halted, o.halted);
  for (int b = 0; b < 6; ++b) {
    for (int i = 0; i < 7; ++i) {
      std::snprintf(name, sizeof name, "bank%d[%d]", b, i);
      cmp(name, static_cast<uint32_t>(s.bankedRegisters[b][i]), static_cast<uint32_t>(o.bankedRegisters[b][i]));
    }
    std::snprintf(name, sizeof name, "bankspsr%d", b);
    cmp(name, static_cast<uint32_t>(s.bankedSPSRs[b]), static_cast<uint32_t>(o.bankedSPSRs[b]));
  }
  // Logs are compared once the state agrees, so a report shows either state differences or the two
  // access lists. Memory needs no check of its own: both copies started equal, and equal logs mean
  // equal stores.
  if (diff.empty() && p.host.mem.log != p.oracle.mem.log) {
    diff = "bus accesses differ:\n  ours:";
    for (auto& a : p.host.mem.log) diff += " [" + describe(a) + "]";
    diff += "\n  mGBA:";
    for (auto& a : p.oracle.mem.log) diff += " [" + describe(a) + "]";
  }
  if (!diff.empty()) {
    std::snprintf(buf, sizeof buf, "%s opcode %0*X mode %02X cpsr %08X pc %03X: ", thumb ? "Thumb" : "ARM",
                  thumb ? 4 : 8, opcode, mode, cpsr, pc);
    diff = buf + diff + "\n  before:" + regs;
  }
  return diff;
}

// Cases per decoder index: enough for every operand corner the generator
// aims at (special values, addresses in memory, PC operands) to come up in
// each class; tools/arm_lockstep.sh runs many more.
int cases(const char* var, int fallback) {
  const char* v = std::getenv(var);
  return v ? std::atoi(v) : fallback;
}
// Read during static initialisation, so the environment has to be set before the program starts.
// The default makes 4096 * 12 = 49152 ARM cases.
const int kArmCasesPerIndex = cases("EV40_LOCKSTEP_ARM_CASES", 12);
const int kThumbCasesPerIndex = cases("EV40_LOCKSTEP_THUMB_CASES", 24);

uint32_t random_arm(std::mt19937& rng, unsigned index) {
  uint32_t op = rng();
  // Index bits 11-4 become opcode bits 27-20 and index bits 3-0 become bits 7-4; the rest stays
  // random. Index 0x129 gives 0x012xxx9x.
  op = (op & 0x000FFF0Fu) | ((index & 0xFF0u) << 16) | ((index & 0xFu) << 4);
  // Mostly "always", so that most cases execute; a quarter draw any condition, 0xF included.
  uint32_t cond = (rng() % 4) ? 0xE : rng() % 16;
  return op | (cond << 28);
}

// Every decoder index of the ARM table, many operands each.
TEST(ArmLockstep, EveryArmInstructionClassMatchesMgba) {
  Pair p;
  std::mt19937 rng(1);
  int failures = 0;  // decoder indexes with a difference
  unsigned failed_index = ~0u;
  for (unsigned index = 0; index < 4096; ++index) {
    for (int k = 0; k < kArmCasesPerIndex; ++k) {
      uint32_t op = random_arm(rng, index);
      std::string d = run_case(p, rng, false, op);
      if (!d.empty()) {
        // Prints at most one case per index and stops printing after 40 failed indexes, while the
        // count goes on.
        if (failures < 40 && (k == 0 || failed_index != index)) ADD_FAILURE() << d;
        if (failed_index != index) ++failures;
        failed_index = index;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(ArmLockstep, EveryThumbInstructionMatchesMgba) {
  Pair p;
  std::mt19937 rng(2);
  int failures = 0;
  unsigned failed_index = ~0u;
  for (unsigned index = 0; index < 1024; ++index) {
    for (int k = 0; k < kThumbCasesPerIndex; ++k) {
      // The index is the top ten bits of the halfword, the low six are random.
      uint32_t op = (index << 6) | (rng() & 0x3F);
      std::string d = run_case(p, rng, true, op);
      if (!d.empty()) {
        if (failures < 40 && failed_index != index) ADD_FAILURE() << d;
        if (failed_index != index) ++failures;
        failed_index = index;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Exception entries from every mode and state, IRQ masked or not.
TEST(ArmLockstep, ExceptionEntriesMatchMgba) {
  Pair p;
  std::mt19937 rng(3);
  int failures = 0;
  for (int k = 0; k < 3000; ++k) {
    // State alternates by 2 and action by 3, so each of the six combinations comes up 500 times in
    // 3000 cases.
    const bool thumb = k & 1;
    const Action action = k % 3 == 0 ? Action::Irq : k % 3 == 1 ? Action::Swi : Action::Undefined;
    // Both opcodes are register moves without effect that merely fill the pipeline, since these
    // actions raise the exception directly instead of stepping.
    std::string d = run_case(p, rng, thumb, thumb ? 0x46C0 : 0xE1A00000, action);
    if (!d.empty() && failures++ < 10) ADD_FAILURE() << d;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace ev40
