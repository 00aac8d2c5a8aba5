// The glue over mGBA's interpreter core: its C callbacks lead to the glue
// and the bus.
#include "core/cpu_glue.h"

#include <cstring>

extern "C" {
#include <mgba/internal/arm/arm.h>
#include <mgba/internal/arm/isa-arm.h>
#include <mgba/internal/arm/isa-thumb.h>
#include <mgba/internal/arm/macros.h>
}

namespace ev40 {

namespace {

void master_init(void* cpu, mCPUComponent*);
void master_deinit(mCPUComponent*);
struct Master;

// One instruction, as the core's own run loop executes it: the pipeline
// advances, the condition is tested (a failed one costs the fetch), the
// decoded handler runs. Our loop is the core's with a count of the
// instructions retired.
inline bool condition_met(const ARMCore* cpu, unsigned condition) {
  return arm::condition_passes(condition, cpu->cpsr.n, cpu->cpsr.z, cpu->cpsr.c, cpu->cpsr.v);
}

inline void arm_step(ARMCore* cpu) {
  uint32_t opcode = cpu->prefetch[0];
  cpu->prefetch[0] = cpu->prefetch[1];
  cpu->gprs[ARM_PC] += WORD_SIZE_ARM;
  LOAD_32(cpu->prefetch[1], cpu->gprs[ARM_PC] & cpu->memory.activeMask, cpu->memory.activeRegion);
  unsigned condition = opcode >> 28;
  if (condition != 0xE && !condition_met(cpu, condition)) {
    cpu->cycles += ARM_PREFETCH_CYCLES;
    return;
  }
  _armTable[((opcode >> 16) & 0xFF0) | ((opcode >> 4) & 0x00F)](cpu, opcode);
}

inline void thumb_step(ARMCore* cpu) {
  uint32_t opcode = cpu->prefetch[0];
  cpu->prefetch[0] = cpu->prefetch[1];
  cpu->gprs[ARM_PC] += WORD_SIZE_THUMB;
  LOAD_16(cpu->prefetch[1], cpu->gprs[ARM_PC] & cpu->memory.activeMask, cpu->memory.activeRegion);
  _thumbTable[opcode >> 6](cpu, opcode);
}

struct MgbaOps {
  using Core = ARMCore;
  static Core* create(CpuGlue<MgbaOps>* glue);
  static void destroy(Core* core);
  static void reset(Core* c) { ARMReset(c); }
  static void run(Core* c) { ARMRun(c); }
  // Until the next event or the instruction count's limit (the glue then
  // processes the events).
  static void run_loop(Core* c, uint64_t& count, uint64_t limit) {
    while (c->cycles < c->nextEvent && count < limit) {
      if (c->executionMode == MODE_ARM)
        arm_step(c);
      else
        thumb_step(c);
      ++count;
    }
  }
  static void raise_irq(Core* c) { ARMRaiseIRQ(c); }
  static void raise_swi(Core* c) { ARMRaiseSWI(c); }
  static void raise_undefined(Core* c) { ARMRaiseUndefined(c); }
  static void set_privilege_mode(Core* c, uint32_t mode) { ARMSetPrivilegeMode(c, static_cast<PrivilegeMode>(mode)); }
  static uint32_t cpsr(const Core* c) { return static_cast<uint32_t>(c->cpsr.packed); }
  static void write_cpsr(Core* c, uint32_t v) { c->cpsr.packed = static_cast<int32_t>(v); }
  static uint32_t spsr(const Core* c) { return static_cast<uint32_t>(c->spsr.packed); }
  static void write_spsr(Core* c, uint32_t v) { c->spsr.packed = static_cast<int32_t>(v); }
  static bool thumb(const Core* c) { return c->executionMode == MODE_THUMB; }
  static void set_thumb_field(Core* c, bool on) { c->executionMode = on ? MODE_THUMB : MODE_ARM; }
  static uint32_t privilege_mode(const Core* c) { return static_cast<uint32_t>(c->privilegeMode); }
  static void set_privilege_mode_field(Core* c, uint32_t m) { c->privilegeMode = static_cast<PrivilegeMode>(m); }
};

using Glue = CpuGlue<MgbaOps>;

// The component that owns the core; mGBA calls its init from ARMInit.
struct Master {
  mCPUComponent component;
  Glue* glue;
};

Glue* owner(ARMCore* core) {
  return reinterpret_cast<Master*>(core->master)->glue;
}

inline uint32_t ror(uint32_t v, unsigned r) {
  return r ? (v >> r) | (v << (32 - r)) : v;
}

uint32_t load32(ARMCore* core, uint32_t addr, int* cycles) {
  uint32_t v = owner(core)->bus().load(addr & ~3u, 4, cycles);
  return ror(v, (addr & 3) * 8);  // unaligned LDR rotates the word
}
uint32_t load16(ARMCore* core, uint32_t addr, int* cycles) {
  uint32_t v = owner(core)->bus().load(addr & ~1u, 2, cycles);
  return ror(v, (addr & 1) * 8);
}
uint32_t load8(ARMCore* core, uint32_t addr, int* cycles) {
  return owner(core)->bus().load(addr, 1, cycles);
}
void store32(ARMCore* core, uint32_t addr, int32_t v, int* cycles) {
  owner(core)->bus().store(addr & ~3u, static_cast<uint32_t>(v), 4, cycles);
}
void store16(ARMCore* core, uint32_t addr, int16_t v, int* cycles) {
  owner(core)->bus().store(addr & ~1u, static_cast<uint16_t>(v), 2, cycles);
}
void store8(ARMCore* core, uint32_t addr, int8_t v, int* cycles) {
  owner(core)->bus().store(addr, static_cast<uint8_t>(v), 1, cycles);
}

// LDM/STM: the core passes the base and direction and expects the written-
// back base address in return.
uint32_t start_address(uint32_t base, int mask, LSMDirection dir, int& count) {
  count = __builtin_popcount(static_cast<unsigned>(mask) & 0xFFFFu);
  uint32_t addr = base;
  if (dir & LSM_D) addr -= static_cast<uint32_t>(count) * 4;
  if (((dir & LSM_B) != 0) != ((dir & LSM_D) != 0)) addr += 4;  // IB or DA
  return addr;
}

uint32_t load_multiple(ARMCore* core, uint32_t base, int mask, LSMDirection dir, int* cycles) {
  int count;
  uint32_t addr = start_address(base, mask, dir, count) & ~3u;
  Bus& bus = owner(core)->bus();
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      core->gprs[i] = static_cast<int32_t>(bus.load(addr, 4, cycles));
      addr += 4;
    }
  }
  return (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
}

// The base register of the STM being executed when it writes back and is
// in the list but not its lowest register (the ARM7TDMI stores the
// written-back value there), else -1. The core does not tell, so the
// instruction is read back (the PC reads two instructions ahead): ARM
// STM{mode} Rn!, or Thumb STMIA Rb!.
int written_back_base_in_list(ARMCore* core, int mask) {
  Bus& bus = owner(core)->bus();
  uint32_t value = 0;
  int rn = -1;
  if (core->executionMode == MODE_ARM) {
    if (!bus.peek(static_cast<uint32_t>(core->gprs[ARM_PC]) - 2 * WORD_SIZE_ARM, 4, value)) return -1;
    if ((value & 0x0E100000u) != 0x08000000u || !(value & (1u << 21))) return -1;  // STM with W
    rn = static_cast<int>((value >> 16) & 0xF);
  } else {
    if (!bus.peek(static_cast<uint32_t>(core->gprs[ARM_PC]) - 2 * WORD_SIZE_THUMB, 2, value)) return -1;
    if ((value & 0xF800u) != 0xC000u) return -1;  // STMIA Rb!
    rn = static_cast<int>((value >> 8) & 7);
  }
  bool in_list = mask & (1 << rn), lowest = (mask & ((1 << rn) - 1)) == 0;
  return in_list && !lowest ? rn : -1;
}

uint32_t store_multiple(ARMCore* core, uint32_t base, int mask, LSMDirection dir, int* cycles) {
  int count;
  uint32_t addr = start_address(base, mask, dir, count) & ~3u;
  Bus& bus = owner(core)->bus();
  uint32_t written_back =
      (dir & LSM_D) ? base - static_cast<uint32_t>(count) * 4 : base + static_cast<uint32_t>(count) * 4;
  int new_base_reg = written_back_base_in_list(core, mask);
  for (int i = 0; i < 16; ++i) {
    if (mask & (1 << i)) {
      uint32_t v = i == new_base_reg ? written_back : static_cast<uint32_t>(core->gprs[i]);
      if (i == ARM_PC) v += core->executionMode == MODE_ARM ? WORD_SIZE_ARM : WORD_SIZE_THUMB;
      bus.store(addr, v, 4, cycles);
      addr += 4;
    }
  }
  return written_back;
}

int32_t stall(ARMCore*, int32_t wait) {
  return wait;
}

void set_active_region(ARMCore* core, uint32_t addr) {
  owner(core)->set_active_region(addr);
}
void process_events(ARMCore* core) {
  owner(core)->on_process_events();
}
void read_cpsr(ARMCore* core) {
  owner(core)->on_cpsr_written();
}
void swi(ARMCore* core, int) {
  owner(core)->on_swi();
}
void illegal(ARMCore* core, uint32_t opcode) {
  owner(core)->on_undefined(opcode);
}
void bkpt(ARMCore* core, int) {
  owner(core)->on_undefined(0xE1200070u);
}
void core_reset(ARMCore*) {}

void master_init(void* cpu, mCPUComponent*) {
  auto* core = static_cast<ARMCore*>(cpu);
  core->memory.load32 = load32;
  core->memory.load16 = load16;
  core->memory.load8 = load8;
  core->memory.store32 = store32;
  core->memory.store16 = store16;
  core->memory.store8 = store8;
  core->memory.loadMultiple = load_multiple;
  core->memory.storeMultiple = store_multiple;
  core->memory.stall = stall;
  core->memory.setActiveRegion = set_active_region;
  core->irqh.reset = core_reset;
  core->irqh.processEvents = process_events;
  core->irqh.swi16 = swi;
  core->irqh.swi32 = swi;
  core->irqh.hitIllegal = illegal;
  core->irqh.bkpt16 = bkpt;
  core->irqh.bkpt32 = bkpt;
  core->irqh.readCPSR = read_cpsr;
  core->irqh.hitStub = illegal;
}

void master_deinit(mCPUComponent*) {}

ARMCore* MgbaOps::create(Glue* glue) {
  auto* core = new ARMCore;
  std::memset(core, 0, sizeof(ARMCore));
  auto* m = new Master{{0, master_init, master_deinit}, glue};
  ARMSetComponents(core, &m->component, 0, nullptr);
  ARMInit(core);
  return core;
}

void MgbaOps::destroy(ARMCore* core) {
  auto* m = reinterpret_cast<Master*>(core->master);
  ARMDeinit(core);
  delete m;
  delete core;
}

}  // namespace

std::unique_ptr<CpuCore> make_mgba_core(Bus& bus, Scheduler& sched) {
  return std::make_unique<Glue>(bus, sched);
}

}  // namespace ev40

// The entry of mGBA's back ends, linked or loaded as a module.
extern "C" __attribute__((visibility("default"))) const ev40::MgbaBackend* ev40_mgba_backend() {
  static constexpr ev40::MgbaBackend backend{ev40::make_mgba_core, ev40::make_check_core};
  return &backend;
}
