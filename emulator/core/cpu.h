// The ARM7TDMI glued to our bus, clock and interrupt controller. Two cores
// run behind the same glue: mGBA's interpreter (the core library) and our
// own (core/arm_interp.h), which charges the same cycles; a third choice
// runs both in lockstep and stops at the first difference.
//
// - Data accesses go to the Bus; instruction fetches read the host memory
//   of the region the PC is in (ROM, SDRAM, SRAM) directly, with the
//   bank's wait states.
// - Cycles the core reports advance the virtual clock; the core runs until
//   the next scheduled event, then events run and the IRQ line is checked.
// - IRQ entry: when the controller asserts IRQ and CPSR.I is clear, the core
//   takes the exception; in vectored mode the instruction about to run at
//   0x18 is replaced by a branch to the source's slot (0x20 + 4k).
// - Undefined instructions and SWIs enter their exception vectors.
// - Breakpoints: an address set with add_breakpoint() stops the run before
//   the instruction there executes (patched with an undefined instruction
//   while the board runs; peek() shows the original). A word address is an
//   ARM instruction (its whole word is patched); a Thumb instruction is given
//   with bit 0 set, as ELF symbols of Thumb code are, or by its halfword
//   address (only its halfword is patched).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_lines.h"
#include "core/idle_detector.h"
#include "core/scheduler.h"

namespace ev40 {

enum class StopReason { None, TimeReached, Requested, Breakpoint, Watchpoint, Trap, Fault };

// Which core executes: mGBA's, our interpreter, our interpreter with the
// dynamic translator (core/jit), mGBA's and our interpreter compared at
// every instruction, or the translator checked against our interpreter at
// every block.
enum class CpuKind { Mgba, Interp, Jit, Check, JitCheck };
// By name ("mgba", "interp", "jit", "check", "jit-check"); false for an
// unknown name.
bool cpu_kind_from_name(const char* name, CpuKind& kind);
const char* cpu_kind_name(CpuKind kind);
// The cores this build has (mGBA's and the check against it only where the
// build has mGBA; the translator on x86-64 hosts).
bool cpu_kind_available(CpuKind kind);
// Whether a core of this build can be made now: mGBA's core and the check
// are a module (core/module_loader.h) in ev40sim, loaded here on the first
// call; false with the reason (one line) in `why` when it cannot be.
bool cpu_kind_ready(CpuKind kind, std::string& why);
// The core new Cpus get unless told otherwise: the translator where the
// build has it, else our interpreter.
CpuKind cpu_kind_default();

class StateReader;
class StateWriter;

// An exception the core enters (for the trace hook).
enum class CpuException { Undefined, Swi, Irq, Fiq };

// What the glue offers, whichever core it drives (core/cpu_glue.h).
class CpuCore {
 public:
  virtual ~CpuCore() = default;
  virtual void connect(CpuInterruptLines& lines) = 0;
  virtual void reset() = 0;
  virtual StopReason run_until(Picos t) = 0;
  virtual StopReason run_to(uint64_t n, Picos t) = 0;
  virtual StopReason step() = 0;
  virtual void request_stop(StopReason why) = 0;
  virtual uint32_t reg(unsigned n) const = 0;
  virtual void set_reg(unsigned n, uint32_t v) = 0;
  virtual uint32_t pc() const = 0;
  virtual void set_pc(uint32_t addr) = 0;
  virtual uint32_t cpsr() const = 0;
  virtual void set_cpsr(uint32_t v) = 0;
  virtual uint32_t banked_reg(unsigned mode, unsigned n) const = 0;
  virtual void add_breakpoint(uint32_t addr) = 0;
  virtual void remove_breakpoint(uint32_t addr) = 0;
  virtual bool has_breakpoint(uint32_t addr) const = 0;
  virtual void set_trap(uint32_t addr) = 0;
  virtual void set_instruction_hook(std::function<void(uint32_t, uint32_t, bool)> fn) = 0;
  virtual void set_exception_hook(std::function<void(CpuException, uint32_t)> fn) = 0;
  virtual void set_count_instructions(bool on) = 0;
  virtual uint64_t instructions() const = 0;
  virtual uint64_t cycles() const = 0;
  virtual void set_idle_skip(bool on) = 0;
  virtual bool idle_skip() const = 0;
  virtual uint64_t skipped_cycles() const = 0;
  virtual uint64_t computed_cycles() const = 0;
  virtual void halt_until_interrupt() = 0;
  virtual bool halted() const = 0;
  virtual void on_wake(std::function<void()> fn) = 0;
  virtual uint64_t halted_cycles() const = 0;
  virtual void save(StateWriter& w) = 0;
  virtual bool load(StateReader& r) = 0;
  virtual void reload_fetch_region() = 0;
  // Tests comparing both ways of running: every branch through the loop
  // detectors' full path (off), or with the shortcuts for branches that
  // leave them as they are (on, the default); the detectors' state as bytes.
  virtual void set_branch_shortcuts(bool on) { (void)on; }
  virtual std::vector<uint8_t> loop_detector_state() const { return {}; }
  // Lockstep checking: the first difference between the cores, or "".
  virtual std::string divergence() const { return {}; }
  // What the core did, for --stats (one line), or "".
  virtual std::string stats() const { return {}; }
};

class Cpu {
 public:
  Cpu(Bus& bus, Scheduler& sched) : Cpu(bus, sched, default_kind()) {}
  Cpu(Bus& bus, Scheduler& sched, CpuKind kind);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // The core new Cpus get (the command line's --cpu; at first
  // cpu_kind_default()).
  static void set_default_kind(CpuKind kind);
  static CpuKind default_kind();
  CpuKind kind() const { return kind_; }

  void connect(CpuInterruptLines& lines) { core_->connect(lines); }

  // Core reset: supervisor mode, IRQ and FIQ disabled, PC = 0.
  void reset() { core_->reset(); }

  // Run until time `t` or a stop. Events due meanwhile run.
  StopReason run_until(Picos t) { return core_->run_until(t); }
  // Execute exactly one instruction (or take one pending interrupt and stop
  // at the first instruction of its vector). Returns None, or what asked
  // for a stop during it (a watchpoint, a trap, a fault in strict mode).
  StopReason step() { return core_->step(); }
  void request_stop(StopReason why) { core_->request_stop(why); }

  // Registers: 0-15 of the current mode, 16 = CPSR, 17 = SPSR.
  uint32_t reg(unsigned n) const { return core_->reg(n); }
  void set_reg(unsigned n, uint32_t v) { core_->set_reg(n, v); }
  uint32_t pc() const { return core_->pc(); }  // address of the next instruction to execute
  void set_pc(uint32_t addr) { core_->set_pc(addr); }
  uint32_t cpsr() const { return core_->cpsr(); }
  void set_cpsr(uint32_t v) { core_->set_cpsr(v); }  // changes mode and banks registers as MSR does
  // Register of another mode's bank (mode = 0x10..0x1F), for the debugger.
  uint32_t banked_reg(unsigned mode, unsigned n) const { return core_->banked_reg(mode, n); }

  // Breakpoints stop before executing the instruction at `addr`. While the
  // board runs they are patched into memory as undefined instructions (data
  // accesses by the CPU still see the original words), so the core runs at
  // full speed; where a word cannot be patched the core goes one
  // instruction at a time and checks the PC instead.
  void add_breakpoint(uint32_t addr) { core_->add_breakpoint(addr); }
  void remove_breakpoint(uint32_t addr) { core_->remove_breakpoint(addr); }
  bool has_breakpoint(uint32_t addr) const { return core_->has_breakpoint(addr); }

  // A return trap for the test harness: when the core executes the
  // undefined instruction placed at `addr`, the run stops with
  // StopReason::Trap.
  void set_trap(uint32_t addr) { core_->set_trap(addr); }

  // Tracing. The instruction hook hears of every instruction before it
  // executes (address, word, Thumb state); while it is set the core goes one
  // instruction at a time. The exception hook hears of every exception the
  // core enters, with the address of the instruction it left (IRQ, FIQ) or
  // that raised it (undefined instruction, SWI).
  using Exception = CpuException;
  void set_instruction_hook(std::function<void(uint32_t pc, uint32_t word, bool thumb)> fn) {
    core_->set_instruction_hook(std::move(fn));
  }
  void set_exception_hook(std::function<void(Exception, uint32_t from)> fn) {
    core_->set_exception_hook(std::move(fn));
  }

  // Instructions retired since the board was built: every instruction
  // executed (one whose condition fails too), the iterations idle skipping
  // leaves out as if they had run; an interrupt's entry and a halt in IDLE
  // add none. The count is part of a snapshot and is the same with idle
  // skipping on or off, so it names a position in the run exactly.
  uint64_t instructions() const { return core_->instructions(); }
  // Runs as run_until(t) does but stops, at the latest, once the count
  // reaches `n`: after that instruction, with the events due then run (an
  // interrupt that became pending is entered), as any other stop leaves the
  // board. TimeReached when it got to `n` or `t`.
  StopReason run_to(uint64_t n, Picos t) { return core_->run_to(n, t); }
  static constexpr uint64_t kNoLimit = ~uint64_t{0};
  // Makes the core go one instruction at a time (for tests comparing both
  // ways of running).
  void set_count_instructions(bool on) { core_->set_count_instructions(on); }
  // Cycles run since construction (the clock's CPU share).
  uint64_t cycles() const { return core_->cycles(); }

  // Idle skipping (see core/idle_detector.h), on by default.
  void set_idle_skip(bool on) { core_->set_idle_skip(on); }
  bool idle_skip() const { return core_->idle_skip(); }
  uint64_t skipped_cycles() const { return core_->skipped_cycles(); }
  // Counting loops (software delays) run in closed form under the same
  // switch: their passes are not executed one by one, the state, the clock
  // and the instruction count come out as if they had been. Cycles of the
  // passes not executed:
  uint64_t computed_cycles() const { return core_->computed_cycles(); }
  // The loop detectors' shortcuts at branches that change nothing, on by
  // default; off, every branch takes their full path (for tests comparing
  // both ways of running, as the detectors' state shows it).
  void set_branch_shortcuts(bool on) { core_->set_branch_shortcuts(on); }
  std::vector<uint8_t> loop_detector_state() const { return core_->loop_detector_state(); }

  // Power modes: the core stops after the current instruction and executes
  // nothing until an interrupt is requested (IRQ or FIQ line, whatever the
  // CPSR masks); then `on_wake` is called and, where the CPSR allows, the
  // interrupt is taken. Time runs on meanwhile.
  void halt_until_interrupt() { core_->halt_until_interrupt(); }
  bool halted() const { return core_->halted(); }
  void on_wake(std::function<void()> fn) { core_->on_wake(std::move(fn)); }
  uint64_t halted_cycles() const { return core_->halted_cycles(); }

  // Snapshots (between runs): registers of every mode, the pipeline, the
  // cycle counts and the idle detector. Debugger state (breakpoints, traps)
  // is not part of it. load() returns false when the data is unusable.
  void save(StateWriter& w) { core_->save(w); }
  bool load(StateReader& r) { return core_->load(r); }
  // After a load, once the memory controller and the cache have their
  // settings: the fetch region and its costs for the PC.
  void reload_fetch_region() { core_->reload_fetch_region(); }

  // With CpuKind::Check or JitCheck: the first difference found between
  // the two cores (the run stops there with StopReason::Fault), else "".
  std::string divergence() const { return core_->divergence(); }
  // The core's own figures for --stats (the translator's), or "".
  std::string stats() const { return core_->stats(); }

 private:
  CpuKind kind_;
  std::unique_ptr<CpuCore> core_;
};

// The back ends (core/cpu_mgba.cpp, core/cpu_interp.cpp, core/cpu_check.cpp,
// core/jit/cpu_jit.cpp).
std::unique_ptr<CpuCore> make_mgba_core(Bus& bus, Scheduler& sched);
std::unique_ptr<CpuCore> make_interp_core(Bus& bus, Scheduler& sched);
std::unique_ptr<CpuCore> make_check_core(Bus& bus, Scheduler& sched);
std::unique_ptr<CpuCore> make_jit_core(Bus& bus, Scheduler& sched);
std::unique_ptr<CpuCore> make_jit_check_core(Bus& bus, Scheduler& sched);

// The two back ends over mGBA's core, kept out of the library every program
// links (they need libmgba): a program either links their objects, whose
// `ev40_mgba_backend` then answers directly, or loads them as the module
// kMgbaModule, which exports the same entry.
struct MgbaBackend {
  std::unique_ptr<CpuCore> (*make_mgba)(Bus& bus, Scheduler& sched);
  std::unique_ptr<CpuCore> (*make_check)(Bus& bus, Scheduler& sched);
};
inline constexpr const char* kMgbaModule = "ev40sim-mgba.so";
}  // namespace ev40
extern "C" const ev40::MgbaBackend* ev40_mgba_backend();
namespace ev40 {}  // namespace ev40
