// The glue over our interpreter with the dynamic translator in front of it
// (--cpu jit): the run loop enters translated blocks where it can and lets
// the interpreter execute everything else (the first instruction after a
// vectored IRQ, code the translator declines, single steps, stepping runs).
//
// --cpu jit-check runs the same and checks every block: the interpreter
// (a second core) starts from the state the block started from and
// executes as many instructions against a replay of the block's bus
// accesses and of the glue's answers (loads' values and wait states, the
// region and idle-skip cycles at branches, SWIs and undefined
// instructions); registers, banks, flags, pipeline, shifter state, cycles,
// the next event and every access (address, width, value, order) must
// agree, and no instruction may run once the clock reached the next event.
// The first difference stops the run with the block's address, the
// instructions run and the disassembly of the last.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/arm_interp.h"
#include "core/cpu_glue.h"
#include "core/disasm.h"
#include "core/jit/translator.h"

namespace ev40 {

namespace {

struct JitOps;
struct JitHost;
struct JitCore;
using Interp = ArmInterp<JitHost>;

// What a block did through its host, for the check.
struct Access {
  char kind;  // L load, S store, R branch (region), W SWI, U undefined, C CPSR written
  uint32_t addr = 0, value = 0;
  unsigned width = 0;
  int cycles = 0;        // wait cycles the bus charged
  int32_t clock = 0;     // change of the core's cycle count during the call (a fold, idle skipping)
  int32_t to_event = 0;  // nextEvent - cycles after the call
  bool raised = false;   // U: the glue entered the undefined vector
  ArmFetch fetch;        // R: the region and costs the glue chose
  int moved = -1;        // R: the glue ran a counting loop's passes: the state it left (JitCore::moved)
};

// r0-r14 and the CPSR before and after the glue ran a counting loop's
// passes in closed form at a branch.
struct Moved {
  int32_t before[15], after[15];
  uint32_t cpsr_before, cpsr_after;
};

struct JitHost {
  CpuGlue<JitOps>* glue = nullptr;
  Bus* bus = nullptr;
  JitCore* core = nullptr;
  std::vector<Access>* log = nullptr;  // while a checked block runs
  std::vector<Moved>* moved = nullptr;
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    if (log) [[unlikely]]
      return logged_load(addr, width, cycles);
    return bus->load(addr, width, cycles);
  }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
    if (log) [[unlikely]]
      return logged_store(addr, value, width, cycles);
    bus->store(addr, value, width, cycles);
  }
  uint32_t logged_load(uint32_t addr, unsigned width, int* cycles);
  void logged_store(uint32_t addr, uint32_t value, unsigned width, int* cycles);
  Access& begin(char kind, uint32_t addr = 0, unsigned width = 0);
  void end(size_t index);
  void set_active_region(uint32_t addr) {
    if (log) [[unlikely]]
      return logged_region(addr);
    glue_region(addr);
  }
  void glue_region(uint32_t addr);
  [[gnu::noinline]] void logged_region(uint32_t addr);
  void process_events();
  void swi();
  void undefined(uint32_t opcode);
  void cpsr_written();
};

// The interpreter that checks a block: replays the block's log.
struct ReplayHost;
using Shadow = ArmInterp<ReplayHost>;

struct ReplayHost {
  Shadow* core = nullptr;
  const std::vector<Access>* log = nullptr;
  const std::vector<Moved>* moved = nullptr;
  size_t next = 0;
  std::string error;  // the first mismatch

  const Access* take(char kind, uint32_t addr, unsigned width) {
    if (!error.empty()) return nullptr;
    char buf[140];
    if (next >= log->size()) {
      std::snprintf(buf, sizeof buf, "the interpreter made an access the block did not (%c 0x%08X, %u bytes)", kind,
                    addr, width);
      error = buf;
      return nullptr;
    }
    const Access& a = (*log)[next];
    if (a.kind != kind || a.addr != addr || a.width != width) {
      std::snprintf(buf, sizeof buf, "access %zu: block %c 0x%08X (%u bytes), interpreter %c 0x%08X (%u bytes)", next,
                    a.kind, a.addr, a.width, kind, addr, width);
      error = buf;
      return nullptr;
    }
    ++next;
    return &a;
  }
  // What the call did to the clock and the next event.
  void apply(const Access& a) {
    core->cycles += a.clock;
    core->nextEvent = core->cycles + a.to_event;
  }
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    const Access* a = take('L', addr, width);
    if (!a) return 0;
    *cycles += a->cycles;
    apply(*a);
    return a->value;
  }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
    const Access* a = take('S', addr, width);
    if (!a) return;
    *cycles += a->cycles;
    apply(*a);
    if (a->value != value && error.empty()) {
      char buf[120];
      std::snprintf(buf, sizeof buf, "store to 0x%08X: block 0x%08X, interpreter 0x%08X", addr, a->value, value);
      error = buf;
    }
  }
  void set_active_region(uint32_t addr) {
    const Access* a = take('R', addr, 0);
    if (!a) return;
    if (a->moved >= 0) {
      // The glue's answer to this branch included a counting loop's
      // passes: the interpreter must stand where the block did, and goes
      // on from the state they left.
      const Moved& m = (*moved)[static_cast<size_t>(a->moved)];
      if (std::memcmp(core->gprs, m.before, sizeof m.before) != 0 || core->cpsr != m.cpsr_before) {
        if (error.empty()) error = "the registers at a counting loop's branch differ";
      } else {
        std::memcpy(core->gprs, m.after, sizeof m.after);
        core->cpsr = m.cpsr_after;
      }
    }
    core->memory = a->fetch;
    apply(*a);
  }
  void process_events() {
    if (error.empty()) error = "the interpreter processed events inside a block";
  }
  // The glue's own work on an SWI (none on the core) and an undefined
  // instruction (a stop request, or the vector's entry).
  void swi() {
    if (take('W', 0, 0)) core->raise_swi();
  }
  void undefined(uint32_t opcode) {
    const Access* a = take('U', opcode, 0);
    if (!a) return;
    if (a->raised)
      core->raise_undefined();
    else
      apply(*a);
  }
  void cpsr_written() {
    if (const Access* a = take('C', 0, 0)) apply(*a);
  }
};

struct JitCore : Interp {
  JitHost the_host;
  uint8_t jit_exit = 0;       // bit 0: a write dropped translated code; bit 1: a block declined to go on
  uint64_t jit_insns = 0;     // instructions run in translated blocks
  uint64_t interp_insns = 0;  // instructions the run loop left to the interpreter
  std::unique_ptr<jit::Translator<JitCore>> jit;

  // jit-check
  bool checking = false;
  uint64_t checked = 0;
  std::vector<Access> log;
  std::vector<Moved> moved;
  std::vector<uint8_t> code_before, code_after;
  Shadow shadow;
  ReplayHost replay;
  std::string divergence;
  Disassembler disasm;

  uint64_t* jit_count = nullptr;                // the glue's instruction count, while the loop runs
  uint64_t jit_limit = 0;                       // and its limit
  const BranchWindow* branch_window = nullptr;  // the glue's, for branches with nothing for it to do

  // As the interpreter's loop: until the next event or the count's limit
  // (the glue then processes the events). A block that could not tell
  // whether the rest of it fits before them (bit 1 of jit_exit) is
  // followed by the block that checks before every instruction.
  void jit_run_loop(uint64_t& count, uint64_t limit) {
    jit_count = &count;
    jit_limit = limit;
    bool declined = false;
    while (cycles < nextEvent && count < limit) {
      auto fn = declined ? jit->checked_block_for_state() : jit->block_for_state();
      declined = false;
      if (fn) {
        jit_exit = 0;
        if (checking) [[unlikely]]
          run_checked(fn);
        else
          fn(this);
        declined = jit_exit & 2;
      } else {
        step();
        ++count;
        ++interp_insns;
      }
    }
  }

  std::string disassemble(uint32_t pc, uint32_t word, bool in_thumb) { return disasm.describe(pc, word, in_thumb); }

  // A block's branch to `target` in the fetch region that the loop
  // detectors look at (Translator::emit_refill).
  static void jit_branch_watch(JitCore* c, uint32_t target);

  void run_checked(jit::Translator<JitCore>::Fn fn);
};

struct JitOps {
  using Core = JitCore;
  // Translated blocks do the loop detectors' usual steps at a branch
  // (core/branch_window.h).
  static constexpr bool kBlocksTakeOffers = true;
  static Core* create(CpuGlue<JitOps>* glue) {
    auto* c = new JitCore;
    c->the_host.glue = glue;
    c->the_host.bus = &glue->bus();
    c->host = &c->the_host;
    c->the_host.core = c;
    c->branch_window = &glue->branch_window();
    c->jit = std::make_unique<jit::Translator<JitCore>>(c, glue->bus());
    return c;
  }
  static void destroy(Core* c) { delete c; }
  static void reset(Core* c) {
    c->jit->flush();
    c->reset();
  }
  // After a snapshot load: memory was replaced behind the bus.
  static void loaded(Core* c) { c->jit->flush(); }
  static void run(Core* c) { c->run(); }
  static void run_loop(Core* c, uint64_t& count, uint64_t limit) {
    if (c->jit->usable())
      c->jit_run_loop(count, limit);
    else
      c->run_counted(count, limit);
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
  static std::string divergence(const Core* c) { return c->divergence; }
  static std::string stats(const Core* c, uint64_t counted) {
    const jit::Stats& s = c->jit->stats();
    const uint64_t ran = c->jit_insns + c->interp_insns;
    char line[512];
    std::snprintf(line, sizeof line,
                  "jit: %llu instructions counted, of which %llu ran in translated blocks and %llu in the "
                  "interpreter (%.1f %% translated; the rest were single steps or skipped as idle); %llu blocks "
                  "translated (%llu instructions), %llu dropped by writes, %llu flushes; %llu block runs left near "
                  "an event or the count's limit (%llu blocks checking every instruction); %.1f ms translating",
                  static_cast<unsigned long long>(counted), static_cast<unsigned long long>(c->jit_insns),
                  static_cast<unsigned long long>(c->interp_insns),
                  ran ? 100.0 * static_cast<double>(c->jit_insns) / static_cast<double>(ran) : 0.0,
                  static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.instructions),
                  static_cast<unsigned long long>(s.invalidated), static_cast<unsigned long long>(s.flushes),
                  static_cast<unsigned long long>(s.declined), static_cast<unsigned long long>(s.checked_blocks),
                  s.translate_seconds * 1e3);
    std::string out = line;
    if (c->checking) out += "; " + std::to_string(c->checked) + " blocks checked against the interpreter";
    return out;
  }
};

void JitCore::jit_branch_watch(JitCore* c, uint32_t target) {
  // The PC as the refill sets it before the glue sees the branch.
  c->gprs[arm::kPc] = static_cast<int32_t>(target);
  c->the_host.glue->branch_in_region(target);
}

void JitCore::run_checked(jit::Translator<JitCore>::Fn fn) {
  const ArmState start = *this;
  const uint32_t block_pc = static_cast<uint32_t>(gprs[arm::kPc]) - (thumb ? 2 : 4);
  log.clear();
  moved.clear();
  the_host.log = &log;
  the_host.moved = &moved;
  // The words the block was translated from, as the interpreter fetches
  // them: a store of the block into its own code is not seen in replay.
  size_t code_bytes = 0;
  uint8_t* code = jit->last_block_bytes(code_bytes);
  code_before.assign(code, code + code_bytes);
  const uint64_t before = jit_insns;
  fn(this);
  the_host.log = nullptr;
  const uint64_t ran = jit_insns - before;
  ++checked;
  const bool rewritten = std::memcmp(code, code_before.data(), code_bytes) != 0;
  const bool past_limit = *jit_count > jit_limit;
  if (rewritten) {
    code_after.assign(code, code + code_bytes);
    std::memcpy(code, code_before.data(), code_bytes);
  }

  static_cast<ArmState&>(shadow) = start;
  shadow.host = &replay;
  replay.core = &shadow;
  replay.log = &log;
  replay.moved = &moved;
  replay.next = 0;
  replay.error.clear();
  uint32_t last_pc = block_pc, last_word = start.prefetch[0];
  bool last_thumb = start.thumb;
  std::string diff;
  for (uint64_t i = 0; i < ran && replay.error.empty(); ++i) {
    if (shadow.cycles >= shadow.nextEvent) {
      diff = "instruction " + std::to_string(i + 1) + " ran although the clock had reached the next event";
      break;
    }
    last_thumb = shadow.thumb;
    last_pc = static_cast<uint32_t>(shadow.gprs[arm::kPc]) - (last_thumb ? 2 : 4);
    last_word = shadow.prefetch[0];
    shadow.step();
  }
  if (rewritten) std::memcpy(code, code_after.data(), code_bytes);
  if (diff.empty()) diff = replay.error;
  if (diff.empty() && past_limit) diff = "the block ran past the instruction count's limit";
  if (diff.empty() && replay.next != log.size()) {
    const Access& a = log[replay.next];
    char buf[120];
    std::snprintf(buf, sizeof buf, "the block made an access the interpreter did not (%c 0x%08X, %u bytes)", a.kind,
                  a.addr, a.width);
    diff = buf;
  }
  char buf[160];
  auto cmp = [&](const char* what, uint32_t mine, uint32_t theirs) {
    if (mine == theirs || !diff.empty()) return;
    std::snprintf(buf, sizeof buf, "%s: block 0x%08X, interpreter 0x%08X", what, mine, theirs);
    diff = buf;
  };
  static const char* const kRegs[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (unsigned r = 0; r < 16; ++r)
    cmp(kRegs[r], static_cast<uint32_t>(gprs[r]), static_cast<uint32_t>(shadow.gprs[r]));
  cmp("cpsr", cpsr, shadow.cpsr);
  cmp("spsr", spsr, shadow.spsr);
  for (unsigned b = 0; b < 6; ++b) {
    for (unsigned r = 0; r < 7; ++r) {
      if (bankedRegisters[b][r] == shadow.bankedRegisters[b][r]) continue;
      char what[32];
      std::snprintf(what, sizeof what, "bank %u word %u", b, r);
      cmp(what, static_cast<uint32_t>(bankedRegisters[b][r]), static_cast<uint32_t>(shadow.bankedRegisters[b][r]));
    }
    cmp("banked spsr", static_cast<uint32_t>(bankedSPSRs[b]), static_cast<uint32_t>(shadow.bankedSPSRs[b]));
  }
  cmp("shifter operand", static_cast<uint32_t>(shifterOperand), static_cast<uint32_t>(shadow.shifterOperand));
  cmp("shifter carry", static_cast<uint32_t>(shifterCarryOut), static_cast<uint32_t>(shadow.shifterCarryOut));
  cmp("prefetch[0]", prefetch[0], shadow.prefetch[0]);
  cmp("prefetch[1]", prefetch[1], shadow.prefetch[1]);
  cmp("state", thumb, shadow.thumb);
  cmp("mode", privilegeMode, shadow.privilegeMode);
  cmp("cycles", static_cast<uint32_t>(cycles), static_cast<uint32_t>(shadow.cycles));
  cmp("next event", static_cast<uint32_t>(nextEvent), static_cast<uint32_t>(shadow.nextEvent));
  cmp("halted", static_cast<uint32_t>(halted), static_cast<uint32_t>(shadow.halted));
  cmp("fetch costs",
      memory.activeSeqCycles32 | memory.activeNonseqCycles32 << 8 | memory.activeSeqCycles16 << 16 |
          memory.activeNonseqCycles16 << 24,
      shadow.memory.activeSeqCycles32 | shadow.memory.activeNonseqCycles32 << 8 |
          shadow.memory.activeSeqCycles16 << 16 | shadow.memory.activeNonseqCycles16 << 24);
  cmp("fetch mask", memory.activeMask, shadow.memory.activeMask);
  if (diff.empty() || !divergence.empty()) return;
  std::snprintf(buf, sizeof buf,
                "the translated block at 0x%08X differs from the interpreter after %llu instructions (last 0x%08X ",
                block_pc, static_cast<unsigned long long>(ran), last_pc);
  divergence = buf + disassemble(last_pc, last_word, last_thumb) + "): " + diff;
  the_host.glue->request_stop(StopReason::Fault);
}

Access& JitHost::begin(char kind, uint32_t addr, unsigned width) {
  log->push_back({kind, addr, 0, width, 0, core->cycles, 0, false, {}});
  return log->back();
}
void JitHost::end(size_t index) {
  Access& a = (*log)[index];
  a.clock = core->cycles - a.clock;
  a.to_event = core->nextEvent - core->cycles;
}
uint32_t JitHost::logged_load(uint32_t addr, unsigned width, int* cycles) {
  const size_t i = log->size();
  begin('L', addr, width);
  const int before = *cycles;
  const uint32_t v = bus->load(addr, width, cycles);
  (*log)[i].value = v;
  (*log)[i].cycles = *cycles - before;
  end(i);
  return v;
}
void JitHost::logged_store(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
  const size_t i = log->size();
  begin('S', addr, width).value = value;
  const int before = *cycles;
  bus->store(addr, value, width, cycles);
  (*log)[i].cycles = *cycles - before;
  end(i);
}
inline void JitHost::glue_region(uint32_t addr) {
  glue->set_active_region(addr);
}
void JitHost::logged_region(uint32_t addr) {
  const size_t i = log->size();
  begin('R', addr);
  Moved m;
  std::memcpy(m.before, core->gprs, sizeof m.before);
  m.cpsr_before = core->cpsr;
  glue->set_active_region(addr);
  (*log)[i].fetch = core->memory;
  if (std::memcmp(m.before, core->gprs, sizeof m.before) != 0 || m.cpsr_before != core->cpsr) {
    std::memcpy(m.after, core->gprs, sizeof m.after);
    m.cpsr_after = core->cpsr;
    (*log)[i].moved = static_cast<int>(moved->size());
    moved->push_back(m);
  }
  end(i);
}
void JitHost::process_events() {
  glue->on_process_events();
}
void JitHost::swi() {
  if (log) begin('W');
  glue->on_swi();
}
void JitHost::undefined(uint32_t opcode) {
  if (!log) {
    glue->on_undefined(opcode);
    return;
  }
  const size_t i = log->size();
  begin('U', opcode);
  const uint32_t cpsr_before = core->cpsr;
  const int32_t pc_before = core->gprs[arm::kPc];
  glue->on_undefined(opcode);
  (*log)[i].raised = core->cpsr != cpsr_before || core->gprs[arm::kPc] != pc_before;
  if (!(*log)[i].raised) end(i);
}
void JitHost::cpsr_written() {
  if (!log) {
    glue->on_cpsr_written();
    return;
  }
  const size_t i = log->size();
  begin('C');
  glue->on_cpsr_written();
  end(i);
}

}  // namespace

std::unique_ptr<CpuCore> make_jit_core(Bus& bus, Scheduler& sched) {
  return std::make_unique<CpuGlue<JitOps>>(bus, sched);
}

std::unique_ptr<CpuCore> make_jit_check_core(Bus& bus, Scheduler& sched) {
  auto glue = std::make_unique<CpuGlue<JitOps>>(bus, sched);
  glue->core()->checking = true;
  glue->core()->jit->set_chaining(false);
  glue->core()->jit->set_fast_memory(false);
  glue->core()->jit->set_fast_branches(false);
  glue->core()->jit->set_hot_after(0);
  return glue;
}

}  // namespace ev40
