// Snapshots of the CPU: the core's registers and pipeline, the glue's cycle
// counts and the idle detector.
#include <mgba/internal/arm/arm.h>

#include <cstring>

#include "core/cpu.h"
#include "core/state.h"

namespace ev40 {

namespace {
// Writes the CPU into a snapshot and reads it back as a fixed sequence of unnamed fields, so
// save() and load() must change together. Cycles run so far are folded into the clock before
// saving, and the mode words are checked against each other before they reach the core. The cached
// fetch region is not part of the snapshot; reload_fetch_region() rebuilds it from the restored
// PC.
constexpr uint32_t kCpuTag = 0x20555043;  // "CPU "

bool valid_mode(uint32_t cpsr) {
  switch (cpsr & 0x1F) {
    case MODE_USER:
    case MODE_FIQ:
    case MODE_IRQ:
    case MODE_SUPERVISOR:
    case MODE_ABORT:
    case MODE_UNDEFINED:
    case MODE_SYSTEM:
      return true;
    default:
      return false;
  }
}
}  // namespace

void Cpu::save(StateWriter& w) {
  fold();  // the clock holds every cycle run
  const ARMCore* c = core_.get();
  w.tag(kCpuTag);
  for (int32_t r : c->gprs) w.i32(r);
  w.u32(static_cast<uint32_t>(c->cpsr.packed));
  w.u32(static_cast<uint32_t>(c->spsr.packed));
  w.i32(c->nextEvent);
  w.i32(c->halted);
  for (const auto& bank : c->bankedRegisters)
    for (int32_t r : bank) w.i32(r);
  for (int32_t r : c->bankedSPSRs) w.i32(r);
  w.i32(c->shifterOperand);
  w.i32(c->shifterCarryOut);
  w.u32(c->prefetch[0]);
  w.u32(c->prefetch[1]);
  w.u32(static_cast<uint32_t>(c->executionMode));
  w.u32(static_cast<uint32_t>(c->privilegeMode));
  w.u64(instructions_);
  w.u64(folded_cycles_);
  idle_.save(w);
  w.boolean(halted_);
  w.u64(halted_cycles_);
}

bool Cpu::load(StateReader& r) {
  ARMCore* c = core_.get();
  r.tag(kCpuTag);
  for (int32_t& reg : c->gprs) reg = r.i32();
  uint32_t cpsr = r.u32(), spsr = r.u32();
  int32_t next_event = r.i32();
  int32_t halted = r.i32();
  for (auto& bank : c->bankedRegisters)
    for (int32_t& reg : bank) reg = r.i32();
  for (int32_t& reg : c->bankedSPSRs) reg = r.i32();
  c->shifterOperand = r.i32();
  c->shifterCarryOut = r.i32();
  c->prefetch[0] = r.u32();
  c->prefetch[1] = r.u32();
  uint32_t exec = r.u32(), priv = r.u32();
  // The mode and the ARM/Thumb state are each stored twice and must agree. A CPSR of 0x60000030
  // has mode bits 0x10 (user) and bit 5 set, so priv must be 0x10 and exec 1.
  if (!r.expect(valid_mode(cpsr) && valid_mode(priv) && (cpsr & 0x1F) == priv, "a CPU mode out of range") ||
      !r.expect(exec == ((cpsr >> 5) & 1), "a CPU state out of range"))
    return false;
  c->cpsr.packed = static_cast<int32_t>(cpsr);
  c->spsr.packed = static_cast<int32_t>(spsr);
  c->executionMode = static_cast<ExecutionMode>(exec);
  c->privilegeMode = static_cast<PrivilegeMode>(priv);
  // Not in the snapshot: save() folded these cycles into the clock, so counting restarts from
  // zero.
  c->cycles = 0;
  c->nextEvent = next_event;
  c->halted = halted != 0;
  instructions_ = r.u64();
  folded_cycles_ = r.u64();
  idle_.load(r);
  halted_ = r.boolean();
  halted_cycles_ = r.u64();
  resume_bp_ = false;  // a restored run starts afresh, also at a breakpoint
  return !r.failed();
}

void Cpu::reload_fetch_region() {
  // The fetch region of the PC, as the last branch would have set it.
  ARMCore* c = core_.get();
  // With mask 0 and base 1, a test of the form (addr & mask) == base fails for every address, so
  // the old region cannot pass as current.
  region_base_ = 1;
  region_mask_ = 0;
  timing_generation_ = ~0u;
  // The flag is lowered only for the call, which thus runs as if outside the run loop, and then
  // gets its former value back.
  bool in_loop = in_run_loop_;
  in_run_loop_ = false;
  uint32_t fetch_pc = static_cast<uint32_t>(c->gprs[15]);
  set_active_region(fetch_pc);
  in_run_loop_ = in_loop;
}

}  // namespace ev40
