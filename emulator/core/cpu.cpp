#include "core/cpu.h"

#include "core/code_patches.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

extern "C" {
#include <mgba/internal/arm/arm.h>
#include <mgba/internal/arm/isa-arm.h>
#include <mgba/internal/arm/isa-thumb.h>
#include <mgba/internal/arm/macros.h>
}

namespace ev40 {

namespace {

// The component that owns the core; mGBA calls its init from ARMInit.
struct Master {
  mCPUComponent component;
  Cpu* cpu;
};

Cpu* owner(ARMCore* core) {
  return reinterpret_cast<Master*>(core->master)->cpu;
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

// Fetches from an address without memory: a permanently undefined word, so
// a wild jump ends in the undefined-instruction vector instead of running
// zeros for ever.
alignas(4) std::array<uint32_t, 256> g_nothing = [] {
  std::array<uint32_t, 256> a{};
  a.fill(kUndefinedWord);
  return a;
}();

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

// One instruction, as the core's own run loop executes it: the pipeline
// advances, the condition is tested (a failed one costs the fetch), the
// decoded handler runs. Our loop is the core's with a count of the
// instructions retired.
inline bool condition_met(const ARMCore* cpu, unsigned condition) {
  const bool n = cpu->cpsr.n, z = cpu->cpsr.z, c = cpu->cpsr.c, v = cpu->cpsr.v;
  switch (condition) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    case 0xE:
      return true;
    default:
      return false;  // 0xF: never, on this architecture
  }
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

Master* master_of(ARMCore* core) {
  return reinterpret_cast<Master*>(core->master);
}

}  // namespace

Cpu::Cpu(Bus& bus, Scheduler& sched)
    : bus_(bus), sched_(sched), core_(std::make_unique<ARMCore>()), patches_(std::make_unique<CodePatches>()) {
  std::memset(core_.get(), 0, sizeof(ARMCore));
  auto* m = new Master{{0, master_init, master_deinit}, this};
  ARMSetComponents(core_.get(), &m->component, 0, nullptr);
  ARMInit(core_.get());
  sched_.attach_cycle_counter(&core_->cycles);
  sched_.on_fold([this] { fold(); });
  sched_.on_earlier_event([this] { core_->nextEvent = core_->cycles; });
  // While an instruction executes the core's PC is already two
  // instructions ahead: the access belongs to the one before pc().
  bus_.set_pc_source([this] { return pc() - (core_->executionMode == MODE_ARM ? WORD_SIZE_ARM : WORD_SIZE_THUMB); });
  bus_.set_idle_watch(&idle_.watch());
}

Cpu::~Cpu() {
  Master* m = master_of(core_.get());
  ARMDeinit(core_.get());
  delete m;
  sched_.attach_cycle_counter(nullptr);
  sched_.on_fold(nullptr);
  sched_.on_earlier_event(nullptr);
  bus_.set_pc_source(nullptr);
  bus_.set_idle_watch(nullptr);
}

void Cpu::connect(CpuInterruptLines& lines) {
  lines_ = &lines;
  lines.on_lines_changed([this] { core_->nextEvent = core_->cycles; });
}

void Cpu::reset() {
  fold();
  ARMReset(core_.get());
  // mGBA resets into system mode; the ARM7TDMI resets into supervisor mode
  // with IRQ and FIQ disabled.
  ARMSetPrivilegeMode(core_.get(), MODE_SUPERVISOR);
  core_->cpsr.packed = MODE_SUPERVISOR | 0xC0;
  core_->cycles = 0;
  core_->nextEvent = 0;
  halted_ = false;
  region_base_ = 1;
  region_mask_ = 0;
  idle_.reset();
  // A reset inside a run (power cycle, watchdog): patch again.
  if (patches_->active()) patches_->renew(bus_);
  set_pc(0);
}

uint64_t Cpu::cycles() const {
  return folded_cycles_ + static_cast<uint64_t>(core_->cycles);
}

void Cpu::fold() {
  ARMCore* c = core_.get();
  if (c->cycles == 0) return;
  sched_.add_cycles_to_base(c->cycles);
  folded_cycles_ += static_cast<uint64_t>(c->cycles);
  c->nextEvent -= c->cycles;
  c->cycles = 0;
}

void Cpu::set_active_region(uint32_t addr) {
  if (idle_on_ && in_run_loop_) idle_branch(addr);
  ARMMemory& mem = core_->memory;
  if (addr - region_base_ <= region_mask_ && timing_generation_ == bus_.timing_generation()) {
    // Same region as the last branch, same bank timing: same memory and costs.
    mem.activeNonseqCycles32 = fetch_n_;
    mem.activeSeqCycles32 = fetch_s_;
    mem.activeNonseqCycles16 = fetch_n16_;
    mem.activeSeqCycles16 = fetch_s16_;
    return;
  }
  uint32_t mask, base;
  uint32_t* region = bus_.region_for(addr, mask, base);
  ARMMemory& m = core_->memory;
  if (!region) {
    if (!unmapped_fetch_logged_) {
      char line[80];
      std::snprintf(line, sizeof line, "ev40sim: instruction fetch from unmapped address 0x%08X", addr);
      bus_.log(line);
      unmapped_fetch_logged_ = true;
    }
    region_base_ = 1;
    region_mask_ = 0;
    m.activeRegion = g_nothing.data();
    m.activeMask = sizeof(g_nothing) - 1;
    m.activeSeqCycles32 = m.activeNonseqCycles32 = m.activeSeqCycles16 = m.activeNonseqCycles16 = 0;
    return;
  }
  m.activeRegion = region;
  m.activeMask = mask;
  bus_.fetch_cost(addr, 4, fetch_n_, fetch_s_);
  bus_.fetch_cost(addr, 2, fetch_n16_, fetch_s16_);
  region_base_ = base;
  region_mask_ = mask;
  timing_generation_ = bus_.timing_generation();
  m.activeNonseqCycles32 = fetch_n_;
  m.activeSeqCycles32 = fetch_s_;
  m.activeNonseqCycles16 = fetch_n16_;
  m.activeSeqCycles16 = fetch_s16_;
}

void Cpu::idle_branch(uint32_t target) {
  ARMCore* c = core_.get();
  IdleDetector::Skip skip = idle_.on_branch(target, c->gprs, static_cast<uint32_t>(c->cpsr.packed), cycles(), c->cycles,
                                            instructions_, insn_limit_, sched_, limit_);
  c->cycles += static_cast<int32_t>(skip.cycles);
  // The skipped iterations count as executed: the count is the same with
  // skipping on or off.
  instructions_ += skip.instructions;
}

void Cpu::update_next_event() {
  ARMCore* c = core_.get();
  if (halted_) {
    c->nextEvent = c->cycles;  // straight back to the wait
    return;
  }
  Picos now = sched_.now();
  Picos target = std::min(sched_.next_event_time(), limit_);
  if (stop_ != StopReason::None || target <= now) {
    c->nextEvent = c->cycles;
    return;
  }
  Picos period = sched_.cycle_period();
  Picos n = (target - now + period - 1) / period;
  c->nextEvent = c->cycles + static_cast<int32_t>(std::min<Picos>(n, 1u << 28));
}

void Cpu::check_interrupts() {
  if (!lines_) return;
  ARMCore* c = core_.get();
  // FIQ first: it has the higher priority and its entry masks IRQ too.
  if (!c->cpsr.f && lines_->fiq_asserted()) {
    uint32_t from = pc();
    enter_fiq();
    if (exception_hook_) exception_hook_(Exception::Fiq, from);
    return;
  }
  if (c->cpsr.i || !lines_->irq_asserted()) return;
  uint32_t from = pc();
  ARMRaiseIRQ(c);
  if (exception_hook_) exception_hook_(Exception::Irq, from);
  uint32_t slot = lines_->take_irq_vector();
  if (slot >= 0x20) {
    // The controller answers the fetch at 0x18 with a branch to the slot.
    uint32_t offset = (slot - (BASE_IRQ + 8)) >> 2;
    c->prefetch[0] = 0xEA000000u | (offset & 0x00FFFFFFu);
  }
}

// FIQ entry as the ARM7TDMI takes it (the core library has a call for IRQ
// entry only): the return address in r14_fiq, the CPSR in SPSR_fiq, FIQ
// mode with IRQ and FIQ masked, ARM state, the vector at 0x1C. The refill
// of the pipeline costs what it costs on IRQ entry: two fetches and two
// cycles.
void Cpu::enter_fiq() {
  ARMCore* c = core_.get();
  int32_t interrupted = c->cpsr.packed;
  uint32_t width = c->executionMode == MODE_THUMB ? WORD_SIZE_THUMB : WORD_SIZE_ARM;
  uint32_t ret = static_cast<uint32_t>(c->gprs[ARM_PC]) - width + WORD_SIZE_ARM;
  ARMSetPrivilegeMode(c, MODE_FIQ);
  c->cpsr.priv = MODE_FIQ;
  c->gprs[ARM_LR] = static_cast<int32_t>(ret);
  c->executionMode = MODE_ARM;
  c->cpsr.t = 0;
  set_pc(BASE_FIQ);
  c->cycles += 2 + c->memory.activeNonseqCycles32 + c->memory.activeSeqCycles32;
  c->spsr.packed = interrupted;
  c->cpsr.i = 1;
  c->cpsr.f = 1;
  c->halted = 0;
}

void Cpu::on_process_events() {
  // At a patched breakpoint the core's loop still calls here once; time
  // must not move past the breakpoint.
  if (bp_hit_) return;
  // Events and interrupts change state the loop detector cannot see.
  idle_.reset();
  fold();
  sched_.run_due();
  if (halted_) wait_for_interrupt();
  check_interrupts();
  update_next_event();
}

void Cpu::halt_until_interrupt() {
  halted_ = true;
  core_->nextEvent = core_->cycles;  // stop after the instruction that asked
}

// The core executes nothing: time goes from event to event (the cycles
// count as the CPU's, as on the chip, where the clock runs on) until an
// interrupt is requested or the run's limit comes.
void Cpu::wait_for_interrupt() {
  ARMCore* c = core_.get();
  while (halted_) {
    if (lines_ && (lines_->irq_asserted() || lines_->fiq_asserted())) {
      halted_ = false;
      if (wake_) wake_();
      return;
    }
    Picos now = sched_.now();
    Picos target = std::min(sched_.next_event_time(), limit_);
    if (stop_ != StopReason::None || now >= limit_) return;
    if (target > now) {
      Picos period = sched_.cycle_period();
      Picos n = std::min<Picos>((target - now + period - 1) / period, Picos{1} << 28);
      c->cycles += static_cast<int32_t>(n);
      halted_cycles_ += n;
      fold();
    }
    sched_.run_due();
  }
}

void Cpu::on_cpsr_written() {
  if (!lines_) return;
  if ((!core_->cpsr.i && lines_->irq_asserted()) || (!core_->cpsr.f && lines_->fiq_asserted()))
    core_->nextEvent = core_->cycles;
}

void Cpu::on_undefined(uint32_t opcode) {
  ARMCore* c = core_.get();
  uint32_t width = c->executionMode == MODE_ARM ? WORD_SIZE_ARM : WORD_SIZE_THUMB;
  uint32_t at = static_cast<uint32_t>(c->gprs[ARM_PC]) - 2 * width;
  if (at == trap_) {
    request_stop(StopReason::Trap);
    return;
  }
  if (patches_->contains(at)) {
    // A patched breakpoint: stop before its instruction. The cycles are
    // taken back after the run loop returns; nothing else has changed.
    bp_hit_ = true;
    bp_addr_ = at;
    bp_cycles_ = c->cycles;
    bp_instructions_ = instructions_;  // the patch does not count
    request_stop(StopReason::Breakpoint);
    return;
  }
  (void)opcode;
  if (exception_hook_) exception_hook_(Exception::Undefined, at);
  ARMRaiseUndefined(c);
}

void Cpu::on_swi() {
  ARMCore* c = core_.get();
  if (exception_hook_) {
    uint32_t width = c->executionMode == MODE_ARM ? WORD_SIZE_ARM : WORD_SIZE_THUMB;
    exception_hook_(Exception::Swi, static_cast<uint32_t>(c->gprs[ARM_PC]) - 2 * width);
  }
  ARMRaiseSWI(c);
}

void Cpu::request_stop(StopReason why) {
  if (stop_ == StopReason::None) stop_ = why;
  core_->nextEvent = core_->cycles;
}

StopReason Cpu::run_stepping(bool check_first) {
  // One instruction at a time, the PC checked before each (unless the run
  // starts on a breakpoint it resumes from). ARMRun processes events and
  // enters interrupts itself whenever the cycles reach nextEvent.
  ARMCore* c = core_.get();
  update_next_event();
  bool check = check_first;
  for (;;) {
    if (halted_) {
      fold();
      wait_for_interrupt();
      check_interrupts();
      if (halted_) break;  // the run's limit came first
      update_next_event();
    }
    if (check && std::binary_search(bp_list_.begin(), bp_list_.end(), pc())) {
      stop_ = StopReason::Breakpoint;
      break;
    }
    check = true;
    if (instruction_hook_)
      instruction_hook_(pc(), static_cast<uint32_t>(c->prefetch[0]), c->executionMode == MODE_THUMB);
    ARMRun(c);
    ++instructions_;
    if (stop_ != StopReason::None || sched_.now() >= limit_) break;
    if (instructions_ >= insn_limit_) {
      // The position asked for: with the events due after it run, as the
      // fast loop leaves it.
      if (c->cycles >= c->nextEvent) on_process_events();
      break;
    }
  }
  return stop_;
}

void Cpu::unpatch_pipeline() {
  // The run may end (on time, a stop request, a watchpoint) with patched
  // words already fetched: the pipeline must hold the originals, or the
  // core would execute a patch later, outside a patched run, and take it
  // for an undefined instruction.
  ARMCore* c = core_.get();
  if (!patches_->active()) return;
  const bool arm = c->executionMode == MODE_ARM;
  const uint32_t width = arm ? WORD_SIZE_ARM : WORD_SIZE_THUMB;
  const uint32_t patch = arm ? kUndefinedWord : kUndefinedWord & 0xFFFF;
  for (unsigned i = 0; i < 2; ++i) {
    uint32_t original;
    if (static_cast<uint32_t>(c->prefetch[i]) == patch && patches_->original(pc() + width * i, original))
      c->prefetch[i] = arm ? original : original & 0xFFFF;
  }
}

bool Cpu::apply_patches() {
  if (!patches_->apply(bus_, bp_list_)) return false;
  // The pipeline may hold the original words of the next two addresses
  // (it may also hold the controller's branch to a vector slot, which must
  // stay: only patched words are replaced).
  ARMCore* c = core_.get();
  if (c->executionMode == MODE_ARM) {
    for (unsigned i = 0; i < 2; ++i) {
      if (patches_->contains(pc() + 4 * i)) c->prefetch[i] = kUndefinedWord;
    }
  } else {
    for (unsigned i = 0; i < 2; ++i) {
      if (patches_->contains(pc() + 2 * i)) c->prefetch[i] = kUndefinedWord & 0xFFFF;
    }
  }
  return true;
}

void Cpu::run_loop() {
  // The core's run loop, counting: until the next event, the run's limit or
  // its last instruction, then the events due.
  ARMCore* c = core_.get();
  while (c->cycles < c->nextEvent && instructions_ < insn_limit_) {
    if (c->executionMode == MODE_ARM)
      arm_step(c);
    else
      thumb_step(c);
    ++instructions_;
  }
  on_process_events();
}

StopReason Cpu::run_to(uint64_t n, Picos t) {
  insn_limit_ = n;
  StopReason why = run_until(t);
  insn_limit_ = kNoLimit;
  return why;
}

StopReason Cpu::run_until(Picos t) {
  ARMCore* c = core_.get();
  limit_ = t;
  stop_ = StopReason::None;
  check_interrupts();
  // Resuming from the breakpoint the last run stopped at: its instruction
  // runs first, unpatched. Only then: a run that merely starts where a
  // breakpoint is (the last one ended on time just before it) stops there.
  const bool resuming = resume_bp_ && resume_addr_ == pc();
  resume_bp_ = false;
  bool stepping = false;
  const bool one_by_one = count_instructions_ || instruction_hook_;
  if (!breakpoints_.empty() && !one_by_one) {
    if (resuming && !halted_ && sched_.now() < limit_ && instructions_ < insn_limit_) {
      update_next_event();
      ARMRun(c);
      ++instructions_;
    }
    if (stop_ == StopReason::None && !apply_patches()) stepping = true;
  } else if (!breakpoints_.empty() || one_by_one) {
    stepping = true;
  }
  bool first = true;
  while (stop_ == StopReason::None) {
    if (sched_.now() >= limit_ || instructions_ >= insn_limit_) {
      stop_ = StopReason::TimeReached;
      break;
    }
    if (stepping) {
      run_stepping(!(first && resuming));
    } else {
      update_next_event();
      in_run_loop_ = true;
      run_loop();
      in_run_loop_ = false;
    }
    first = false;
  }
  unpatch_pipeline();
  patches_->remove(bus_);
  if (bp_hit_) {
    // Back to the moment before the breakpoint's instruction: the cycles
    // and the pipeline as if it were about to run.
    bp_hit_ = false;
    c->cycles = bp_cycles_;
    instructions_ = bp_instructions_;
    set_pc(bp_addr_);
  }
  if (stop_ == StopReason::Breakpoint) {
    resume_bp_ = true;
    resume_addr_ = pc();
  }
  StopReason why = stop_;
  stop_ = StopReason::None;
  limit_ = 0;
  fold();
  return why;
}

StopReason Cpu::step() {
  ARMCore* c = core_.get();
  resume_bp_ = false;
  stop_ = StopReason::None;
  limit_ = kNever;
  if (halted_) {
    // Asleep in IDLE: a step is the wait for the wake-up (at most a second).
    limit_ = sched_.now() + kPsPerSecond;
    wait_for_interrupt();
    check_interrupts();
    limit_ = 0;
    return StopReason::None;
  }
  update_next_event();
  ARMRun(c);
  ++instructions_;
  // Events that came due during the instruction run now, and an interrupt
  // that became pending is entered, so the next step starts in its vector.
  if (c->cycles >= c->nextEvent) on_process_events();
  fold();
  StopReason why = stop_;
  stop_ = StopReason::None;
  limit_ = 0;
  return why;
}

uint32_t Cpu::reg(unsigned n) const {
  const ARMCore* c = core_.get();
  if (n < 15) return static_cast<uint32_t>(c->gprs[n]);
  if (n == 15) return pc();
  if (n == 16) return static_cast<uint32_t>(c->cpsr.packed);
  if (n == 17) return static_cast<uint32_t>(c->spsr.packed);
  return 0;
}

void Cpu::set_reg(unsigned n, uint32_t v) {
  ARMCore* c = core_.get();
  if (n < 15)
    c->gprs[n] = static_cast<int32_t>(v);
  else if (n == 15)
    set_pc(v);
  else if (n == 16)
    set_cpsr(v);
  else if (n == 17)
    c->spsr.packed = static_cast<int32_t>(v);
}

uint32_t Cpu::pc() const {
  const ARMCore* c = core_.get();
  uint32_t width = c->executionMode == MODE_ARM ? WORD_SIZE_ARM : WORD_SIZE_THUMB;
  return static_cast<uint32_t>(c->gprs[ARM_PC]) - width;
}

void Cpu::set_pc(uint32_t addr) {
  ARMCore* c = core_.get();
  resume_bp_ = false;  // somewhere new: a breakpoint there stops the next run
  bool thumb = c->executionMode == MODE_THUMB;
  uint32_t width = thumb ? WORD_SIZE_THUMB : WORD_SIZE_ARM;
  addr &= thumb ? ~1u : ~3u;
  set_active_region(addr);
  uint32_t w0 = 0, w1 = 0;
  if (!bus_.peek(addr, width, w0)) w0 = g_nothing[0];
  if (!bus_.peek(addr + width, width, w1)) w1 = g_nothing[0];
  c->prefetch[0] = w0;
  c->prefetch[1] = w1;
  c->gprs[ARM_PC] = static_cast<int32_t>(addr + width);
}

uint32_t Cpu::cpsr() const {
  return static_cast<uint32_t>(core_->cpsr.packed);
}

void Cpu::set_cpsr(uint32_t v) {
  ARMCore* c = core_.get();
  uint32_t pc_now = pc();
  ARMSetPrivilegeMode(c, static_cast<PrivilegeMode>(v & 0x1F));
  c->cpsr.packed = static_cast<int32_t>(v);
  c->executionMode = (v & 0x20) ? MODE_THUMB : MODE_ARM;
  set_pc(pc_now);
  on_cpsr_written();
}

uint32_t Cpu::banked_reg(unsigned mode, unsigned n) const {
  const ARMCore* c = core_.get();
  if (mode == (static_cast<uint32_t>(c->cpsr.packed) & 0x1F)) return reg(n);
  int bank;
  switch (mode) {
    case MODE_FIQ:
      bank = BANK_FIQ;
      break;
    case MODE_IRQ:
      bank = BANK_IRQ;
      break;
    case MODE_SUPERVISOR:
      bank = BANK_SUPERVISOR;
      break;
    case MODE_ABORT:
      bank = BANK_ABORT;
      break;
    case MODE_UNDEFINED:
      bank = BANK_UNDEFINED;
      break;
    default:
      bank = BANK_NONE;
      break;
  }
  // mGBA keeps a bank's r13 and r14 in bankedRegisters[bank][0..1]; r8-r12
  // of FIQ mode (index 1) and of the other modes (index 0) in [2..6].
  if (n == 13 || n == 14) return static_cast<uint32_t>(c->bankedRegisters[bank][n - 13]);
  if (n >= 8 && n <= 12) {
    bool cur_fiq = (static_cast<uint32_t>(c->cpsr.packed) & 0x1F) == MODE_FIQ;
    bool want_fiq = mode == MODE_FIQ;
    if (cur_fiq == want_fiq) return reg(n);
    return static_cast<uint32_t>(c->bankedRegisters[want_fiq ? 1 : 0][n - 6]);
  }
  if (n == 17) return static_cast<uint32_t>(c->bankedSPSRs[bank]);
  return reg(n);
}

void Cpu::add_breakpoint(uint32_t addr) {
  breakpoints_.insert(addr);
  bp_list_.assign(breakpoints_.begin(), breakpoints_.end());
}
void Cpu::remove_breakpoint(uint32_t addr) {
  breakpoints_.erase(addr);
  bp_list_.assign(breakpoints_.begin(), breakpoints_.end());
}
bool Cpu::has_breakpoint(uint32_t addr) const {
  return breakpoints_.count(addr) != 0;
}

}  // namespace ev40
