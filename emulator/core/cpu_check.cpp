// Lockstep checking: our interpreter runs the board; before each of its
// instructions mGBA's core is given the same state, and after it runs the
// same instruction against a replay of the bus accesses ours made (the
// loads' values and wait states, the glue's answers to branches, SWIs and
// undefined instructions). Registers, banks, flags, pipeline, cycles and
// every access (address, width, value, order) must agree; the first
// difference stops the run with its PC, disassembly and the fields.
//
// Not compared: what the glue does between instructions (events, IRQ and
// FIQ entry, the vectored branch), which both cores share; the IRQ, SWI
// and undefined entries themselves are checked by the unit tests.
#include <cstring>
#include <string>
#include <vector>

#include "core/arm_interp.h"
#include "core/cpu_glue.h"
#include "core/disasm.h"

extern "C" {
#include <mgba/internal/arm/arm.h>
}

namespace ev40 {

namespace {

struct CheckOps;
struct CheckHost;
using Primary = ArmInterp<CheckHost>;
using Glue = CpuGlue<CheckOps>;

struct Access {
  char kind;  // L load, S store, R branch (region), W SWI, U undefined, C CPSR written
  uint32_t addr = 0, value = 0;
  unsigned width = 0;
  int cycles = 0;   // wait cycles the bus charged; for R, cycles the glue added (idle skipping)
  bool raised = 0;  // U: the glue entered the undefined vector
  ArmFetch fetch;   // R: the region and costs the glue chose
  int moved = -1;   // R: the glue ran a counting loop's passes: the state it left (CheckHost::moved)
};

// r0-r14 and the CPSR before and after the glue ran a counting loop's
// passes in closed form at a branch.
struct Moved {
  int32_t before[15], after[15];
  uint32_t cpsr_before, cpsr_after;
};

struct CheckHost {
  Glue* glue = nullptr;
  Bus* bus = nullptr;
  Primary* core = nullptr;
  std::vector<Access> log;
  std::vector<Moved> moved;
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    int before = *cycles;
    uint32_t v = bus->load(addr, width, cycles);
    log.push_back({'L', addr, v, width, *cycles - before, false, {}});
    return v;
  }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
    int before = *cycles;
    bus->store(addr, value, width, cycles);
    log.push_back({'S', addr, value, width, *cycles - before, false, {}});
  }
  void set_active_region(uint32_t addr);
  void process_events();
  void swi();
  void undefined(uint32_t opcode);
  void cpsr_written();
};

// The oracle's side: replays the log.
struct Shadow {
  mCPUComponent component;
  ARMCore core;
  const std::vector<Access>* log = nullptr;
  const std::vector<Moved>* moved = nullptr;
  Bus* bus = nullptr;
  size_t next = 0;
  std::string error;  // the first replay mismatch

  const Access* take(char kind, uint32_t addr, unsigned width) {
    if (!error.empty()) return nullptr;
    char buf[120];
    if (next >= log->size()) {
      std::snprintf(buf, sizeof buf, "mGBA made an access ours did not (%c 0x%08X, %u bytes)", kind, addr, width);
      error = buf;
      return nullptr;
    }
    const Access& a = (*log)[next];
    if (a.kind != kind || a.addr != addr || a.width != width) {
      std::snprintf(buf, sizeof buf, "access %zu: ours %c 0x%08X (%u bytes), mGBA %c 0x%08X (%u bytes)", next, a.kind,
                    a.addr, a.width, kind, addr, width);
      error = buf;
      return nullptr;
    }
    ++next;
    return &a;
  }
};

Shadow* shadow_of(ARMCore* c) {
  return reinterpret_cast<Shadow*>(c->master);
}

uint32_t ror32(uint32_t v, unsigned r) {
  return r ? (v >> r) | (v << (32 - r)) : v;
}

uint32_t replay_load(ARMCore* c, uint32_t addr, unsigned width, int* cycles) {
  const Access* a = shadow_of(c)->take('L', addr, width);
  if (!a) return 0;
  *cycles += a->cycles;
  return a->value;
}
void replay_store(ARMCore* c, uint32_t addr, uint32_t v, unsigned width, int* cycles) {
  Shadow* s = shadow_of(c);
  const Access* a = s->take('S', addr, width);
  if (!a) return;
  *cycles += a->cycles;
  if (a->value != v && s->error.empty()) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "store to 0x%08X: ours 0x%08X, mGBA 0x%08X", addr, a->value, v);
    s->error = buf;
  }
}

uint32_t s_load32(ARMCore* c, uint32_t a, int* cyc) {
  return ror32(replay_load(c, a & ~3u, 4, cyc), (a & 3) * 8);
}
uint32_t s_load16(ARMCore* c, uint32_t a, int* cyc) {
  return ror32(replay_load(c, a & ~1u, 2, cyc), (a & 1) * 8);
}
uint32_t s_load8(ARMCore* c, uint32_t a, int* cyc) {
  return replay_load(c, a, 1, cyc);
}
void s_store32(ARMCore* c, uint32_t a, int32_t v, int* cyc) {
  replay_store(c, a & ~3u, static_cast<uint32_t>(v), 4, cyc);
}
void s_store16(ARMCore* c, uint32_t a, int16_t v, int* cyc) {
  replay_store(c, a & ~1u, static_cast<uint16_t>(v), 2, cyc);
}
void s_store8(ARMCore* c, uint32_t a, int8_t v, int* cyc) {
  replay_store(c, a, static_cast<uint8_t>(v), 1, cyc);
}
uint32_t s_start(uint32_t base, int mask, LSMDirection dir, int& count) {
  count = __builtin_popcount(static_cast<unsigned>(mask) & 0xFFFFu);
  uint32_t addr = base;
  if (dir & LSM_D) addr -= static_cast<uint32_t>(count) * 4;
  if (((dir & LSM_B) != 0) != ((dir & LSM_D) != 0)) addr += 4;
  return addr;
}
uint32_t s_ldm(ARMCore* c, uint32_t base, int mask, LSMDirection dir, int* cyc) {
  int count;
  uint32_t addr = s_start(base, mask, dir, count) & ~3u;
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      c->gprs[i] = static_cast<int32_t>(replay_load(c, addr, 4, cyc));
      addr += 4;
    }
  }
  return (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
}
// The glue's STM: the base is stored as written back when it is in the
// list but not its lowest register (the instruction read back from memory).
uint32_t s_stm(ARMCore* c, uint32_t base, int mask, LSMDirection dir, int* cyc) {
  int count;
  uint32_t addr = s_start(base, mask, dir, count) & ~3u;
  uint32_t wb = (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
  Bus& bus = *shadow_of(c)->bus;
  int nb = -1;
  uint32_t value = 0;
  if (c->executionMode == MODE_ARM) {
    if (bus.peek(static_cast<uint32_t>(c->gprs[ARM_PC]) - 8, 4, value) && (value & 0x0E100000u) == 0x08000000u &&
        (value & (1u << 21)))
      nb = static_cast<int>((value >> 16) & 0xF);
  } else {
    if (bus.peek(static_cast<uint32_t>(c->gprs[ARM_PC]) - 4, 2, value) && (value & 0xF800u) == 0xC000u)
      nb = static_cast<int>((value >> 8) & 7);
  }
  if (nb >= 0 && (!(mask & (1 << nb)) || !(mask & ((1 << nb) - 1)))) nb = -1;
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      uint32_t v = i == nb ? wb : static_cast<uint32_t>(c->gprs[i]);
      if (i == ARM_PC) v += c->executionMode == MODE_ARM ? 4 : 2;
      replay_store(c, addr, v, 4, cyc);
      addr += 4;
    }
  }
  return wb;
}
int32_t s_stall(ARMCore*, int32_t w) {
  return w;
}
void s_region(ARMCore* c, uint32_t addr) {
  Shadow* s = shadow_of(c);
  const Access* a = s->take('R', addr, 0);
  if (!a) return;
  if (a->moved >= 0) {
    // The glue's answer to this branch included a counting loop's passes:
    // mGBA's core must have stood where ours did, and goes on from the
    // state they left.
    const Moved& m = (*s->moved)[static_cast<size_t>(a->moved)];
    if (std::memcmp(c->gprs, m.before, sizeof m.before) != 0 ||
        static_cast<uint32_t>(c->cpsr.packed) != m.cpsr_before) {
      if (s->error.empty()) s->error = "the registers at a counting loop's branch differ";
    } else {
      std::memcpy(c->gprs, m.after, sizeof m.after);
      c->cpsr.packed = static_cast<int32_t>(m.cpsr_after);
    }
  }
  c->memory.activeRegion = a->fetch.activeRegion;
  c->memory.activeMask = a->fetch.activeMask;
  c->memory.activeNonseqCycles32 = a->fetch.activeNonseqCycles32;
  c->memory.activeSeqCycles32 = a->fetch.activeSeqCycles32;
  c->memory.activeNonseqCycles16 = a->fetch.activeNonseqCycles16;
  c->memory.activeSeqCycles16 = a->fetch.activeSeqCycles16;
  c->cycles += a->cycles;
}
void s_events(ARMCore* c) {
  Shadow* s = shadow_of(c);
  if (s->error.empty()) s->error = "mGBA asked for events inside an instruction";
  c->nextEvent = 0x7FFFFFFF;
}
void s_cpsr(ARMCore* c) {
  shadow_of(c)->take('C', 0, 0);
}
void s_swi(ARMCore* c, int) {
  if (shadow_of(c)->take('W', 0, 0)) ARMRaiseSWI(c);
}
void s_ill(ARMCore* c, uint32_t op) {
  const Access* a = shadow_of(c)->take('U', op, 0);
  if (a && a->raised) ARMRaiseUndefined(c);
}
void s_bkpt(ARMCore* c, int) {
  s_ill(c, 0xE1200070u);
}
void s_reset(ARMCore*) {}
void s_init(void* cpu, mCPUComponent*) {
  auto* c = static_cast<ARMCore*>(cpu);
  c->memory.load32 = s_load32;
  c->memory.load16 = s_load16;
  c->memory.load8 = s_load8;
  c->memory.store32 = s_store32;
  c->memory.store16 = s_store16;
  c->memory.store8 = s_store8;
  c->memory.loadMultiple = s_ldm;
  c->memory.storeMultiple = s_stm;
  c->memory.stall = s_stall;
  c->memory.setActiveRegion = s_region;
  c->irqh.reset = s_reset;
  c->irqh.processEvents = s_events;
  c->irqh.swi16 = s_swi;
  c->irqh.swi32 = s_swi;
  c->irqh.hitIllegal = s_ill;
  c->irqh.bkpt16 = s_bkpt;
  c->irqh.bkpt32 = s_bkpt;
  c->irqh.readCPSR = s_cpsr;
  c->irqh.hitStub = s_ill;
}
void s_deinit(mCPUComponent*) {}

struct CheckCore : Primary {
  CheckHost the_host;
  Shadow shadow{};
  std::string divergence;
  uint64_t checked = 0;
  Disassembler disasm;

  CheckCore() {
    std::memset(&shadow.core, 0, sizeof shadow.core);
    shadow.component = {0, s_init, s_deinit};
    ARMSetComponents(&shadow.core, &shadow.component, 0, nullptr);
    ARMInit(&shadow.core);
    shadow.log = &the_host.log;
    shadow.moved = &the_host.moved;
  }
  ~CheckCore() { ARMDeinit(&shadow.core); }

  std::string disassemble(uint32_t pc, uint32_t word, bool in_thumb) { return disasm.describe(pc, word, in_thumb); }

  void checked_step(CpuCore* glue) {
    ARMCore& o = shadow.core;
    const uint32_t width = thumb ? 2 : 4;
    const uint32_t pc_before = static_cast<uint32_t>(gprs[arm::kPc]) - width;
    const uint32_t word = prefetch[0];
    const bool was_thumb = thumb;
    std::memcpy(o.gprs, gprs, sizeof o.gprs);
    o.cpsr.packed = static_cast<int32_t>(cpsr);
    o.spsr.packed = static_cast<int32_t>(spsr);
    std::memcpy(o.bankedRegisters, bankedRegisters, sizeof o.bankedRegisters);
    std::memcpy(o.bankedSPSRs, bankedSPSRs, sizeof o.bankedSPSRs);
    o.shifterOperand = shifterOperand;
    o.shifterCarryOut = shifterCarryOut;
    o.prefetch[0] = prefetch[0];
    o.prefetch[1] = prefetch[1];
    o.executionMode = thumb ? MODE_THUMB : MODE_ARM;
    o.privilegeMode = static_cast<PrivilegeMode>(privilegeMode);
    o.cycles = cycles;
    o.nextEvent = 0x7FFFFFFF;
    o.halted = halted;
    o.memory.activeRegion = memory.activeRegion;
    o.memory.activeMask = memory.activeMask;
    o.memory.activeNonseqCycles32 = memory.activeNonseqCycles32;
    o.memory.activeSeqCycles32 = memory.activeSeqCycles32;
    o.memory.activeNonseqCycles16 = memory.activeNonseqCycles16;
    o.memory.activeSeqCycles16 = memory.activeSeqCycles16;
    the_host.log.clear();
    the_host.moved.clear();
    shadow.next = 0;
    shadow.error.clear();

    // A store may fold the clock (the count restarts from 0): compare what
    // the instruction took, on the glue's count that includes folds.
    const uint64_t total_before = glue->cycles();
    const int32_t shadow_before = o.cycles;
    Primary::step();
    ARMRun(&o);
    ++checked;
    const uint32_t took = static_cast<uint32_t>(glue->cycles() - total_before);
    const uint32_t shadow_took = static_cast<uint32_t>(o.cycles - shadow_before);

    std::string diff = shadow.error;
    if (diff.empty() && shadow.next != the_host.log.size()) {
      const Access& a = the_host.log[shadow.next];
      char buf[120];
      std::snprintf(buf, sizeof buf, "ours made an access mGBA did not (%c 0x%08X, %u bytes)", a.kind, a.addr, a.width);
      diff = buf;
    }
    char buf[120];
    auto cmp = [&](const char* what, uint32_t mine, uint32_t theirs) {
      if (mine == theirs || !diff.empty()) return;
      std::snprintf(buf, sizeof buf, "%s: ours 0x%08X, mGBA 0x%08X", what, mine, theirs);
      diff = buf;
    };
    static const char* const names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int i = 0; i < 16; ++i) cmp(names[i], static_cast<uint32_t>(gprs[i]), static_cast<uint32_t>(o.gprs[i]));
    cmp("cpsr", cpsr, static_cast<uint32_t>(o.cpsr.packed));
    cmp("spsr", spsr, static_cast<uint32_t>(o.spsr.packed));
    cmp("cycles", took, shadow_took);
    cmp("state", thumb, o.executionMode == MODE_THUMB);
    cmp("mode", privilegeMode, static_cast<uint32_t>(o.privilegeMode));
    cmp("pipeline[0]", prefetch[0], o.prefetch[0]);
    cmp("pipeline[1]", prefetch[1], o.prefetch[1]);
    if (std::memcmp(bankedRegisters, o.bankedRegisters, sizeof bankedRegisters) != 0 ||
        std::memcmp(bankedSPSRs, o.bankedSPSRs, sizeof bankedSPSRs) != 0) {
      for (int b = 0; b < 6; ++b) {
        for (int i = 0; i < 7; ++i) {
          char name[40];
          std::snprintf(name, sizeof name, "bank %d word %d", b, i);
          cmp(name, static_cast<uint32_t>(bankedRegisters[b][i]), static_cast<uint32_t>(o.bankedRegisters[b][i]));
        }
        char name[40];
        std::snprintf(name, sizeof name, "bank %d spsr", b);
        cmp(name, static_cast<uint32_t>(bankedSPSRs[b]), static_cast<uint32_t>(o.bankedSPSRs[b]));
      }
    }
    if (diff.empty() || !divergence.empty()) return;
    std::snprintf(buf, sizeof buf, "the cores differ after instruction %llu at 0x%08X (",
                  static_cast<unsigned long long>(checked), pc_before);
    divergence = buf + disassemble(pc_before, word, was_thumb) + "): " + diff;
    glue->request_stop(StopReason::Fault);
  }
};

struct CheckOps {
  using Core = Primary;
  static CheckCore* check(Core* c) { return static_cast<CheckCore*>(c); }
  static Core* create(Glue* glue) {
    auto* c = new CheckCore;
    c->the_host.glue = glue;
    c->the_host.bus = &glue->bus();
    c->the_host.core = c;
    c->shadow.bus = &glue->bus();
    c->host = &c->the_host;
    return c;
  }
  static void destroy(Core* c) { delete check(c); }
  static void reset(Core* c) { c->reset(); }
  static void run(Core* c) {
    while (c->cycles >= c->nextEvent) c->host->process_events();
    check(c)->checked_step(c->host->glue);
  }
  // Until the next event or the instruction count's limit (the glue then
  // processes the events).
  static void run_loop(Core* c, uint64_t& count, uint64_t limit) {
    while (c->cycles < c->nextEvent && count < limit) {
      check(c)->checked_step(c->host->glue);
      ++count;
    }
  }
  static void raise_irq(Core* c) { c->raise_irq(); }
  static void raise_swi(Core* c) { c->raise_swi(); }
  static void raise_undefined(Core* c) { c->raise_undefined(); }
  static void set_privilege_mode(Core* c, uint32_t mode) { c->set_privilege_mode(mode); }
  static uint32_t cpsr(const Core* c) { return c->cpsr; }
  static void write_cpsr(Core* c, uint32_t v) { c->cpsr = v; }
  static uint32_t spsr(const Core* c) { return c->spsr; }
  static void write_spsr(Core* c, uint32_t v) { c->spsr = v; }
  static bool thumb(const Core* c) { return c->thumb; }
  static void set_thumb_field(Core* c, bool on) { c->thumb = on; }
  static uint32_t privilege_mode(const Core* c) { return c->privilegeMode; }
  static void set_privilege_mode_field(Core* c, uint32_t m) { c->privilegeMode = m; }
  static std::string divergence(const Core* c) { return static_cast<const CheckCore*>(c)->divergence; }
};

void CheckHost::set_active_region(uint32_t addr) {
  int32_t before = core->cycles;
  Moved m;
  std::memcpy(m.before, core->gprs, sizeof m.before);
  m.cpsr_before = core->cpsr;
  glue->set_active_region(addr);
  log.push_back({'R', addr, 0, 0, core->cycles - before, false, core->memory});
  if (std::memcmp(m.before, core->gprs, sizeof m.before) != 0 || m.cpsr_before != core->cpsr) {
    std::memcpy(m.after, core->gprs, sizeof m.after);
    m.cpsr_after = core->cpsr;
    log.back().moved = static_cast<int>(moved.size());
    moved.push_back(m);
  }
}
void CheckHost::process_events() {
  glue->on_process_events();
}
void CheckHost::swi() {
  log.push_back({'W', 0, 0, 0, 0, false, {}});
  glue->on_swi();
}
void CheckHost::undefined(uint32_t opcode) {
  size_t at = log.size();
  log.push_back({'U', opcode, 0, 0, 0, false, {}});
  // The glue enters the vector unless the word is a trap or a breakpoint.
  const uint32_t mode_before = core->privilegeMode;
  const int32_t pc_before = core->gprs[arm::kPc];
  glue->on_undefined(opcode);
  log[at].raised = core->privilegeMode != mode_before || core->gprs[arm::kPc] != pc_before;
}
void CheckHost::cpsr_written() {
  log.push_back({'C', 0, 0, 0, 0, false, {}});
  glue->on_cpsr_written();
}

}  // namespace

std::unique_ptr<CpuCore> make_check_core(Bus& bus, Scheduler& sched) {
  return std::make_unique<Glue>(bus, sched);
}

}  // namespace ev40
